// Stands in for the script interpreter of the worker clean-up, which is not available here: it
// takes the interpreter's command line, decodes the script, reads the input, records all of it
// in the file named by KIVO_STANDIN_RECORD and makes the script's decisions.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "core/foundation/paths.h"
#include "core/uninstall_install/worker.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace {

// Decodes standard base64 into bytes, then pairs the bytes little-endian into UTF-16 code units
// and converts them to UTF-8. Characters outside the base64 alphabet, '=' padding included, are
// skipped, and a trailing odd byte is dropped.
std::string decode_base64_utf16le(const std::string& text) {
  std::string bytes;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int value = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52
              : c == '+' ? 62 : c == '/' ? 63 : -1;
    if (value < 0) continue;
    // The accumulator only grows to the left, and its lowest `bits` bits are the ones not yet
    // emitted. For example, "QQ" gives 16<<6|16 = 1040 with 12 bits; one byte is taken, which
    // leaves 4 bits, and (1040>>4)&0xff = 65, which is 'A'.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  std::u16string units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    units.push_back(static_cast<char16_t>(static_cast<std::uint8_t>(bytes[i]) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
  return kivo::utf16_to_utf8(units);
}

// Exit code 2 stays if the input is not JSON, if it has no string "directory", or if the clean-up
// throws. The record is written in every one of these cases, but only when KIVO_STANDIN_RECORD is
// set.
int run(const std::vector<std::string>& args) {
  namespace pf = kivo::platform;
  // Standard input is read to its end before anything is parsed, so the record holds the input
  // exactly as it arrived.
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  kivo::Json record = kivo::Json::object();
  record["arguments"] = args;
  // Only a command line of exactly four arguments has its last one decoded as the script; any
  // other count records an empty script.
  record["script"] = args.size() == 4 ? decode_base64_utf16le(args[3]) : "";
  record["input"] = input;
  record["cwd"] = pf::path_text(std::filesystem::current_path());
  int code = 2;
  try {
    kivo::Json request = kivo::parse_json(input);
    code = kivo::uninstall_install::detail::cleanup_directory(
        pf::path_from_text(request["directory"].get<std::string>()), pf::temp_directory());
  } catch (const std::exception&) {
  }
  record["exit"] = code;
  if (auto path = pf::get_environment("KIVO_STANDIN_RECORD"))
    kivo::update_install::write_json(pf::path_from_text(*path), record);
  return code;
}

}  // namespace

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
int wmain(int argc, wchar_t** argv) {
  // Binary mode stops the C runtime from translating line endings, so the recorded and parsed
  // input keeps its bytes.
  _setmode(_fileno(stdin), _O_BINARY);
  return run(kivo::platform::utf8_arguments(argc, argv));
}
#else
// Leaves out argv[0], so `args` holds only the arguments that follow the program name.
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
