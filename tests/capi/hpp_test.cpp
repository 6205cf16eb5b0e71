// kivo.hpp's feed calls over a folder feed that offers 1.1.0: what the wrapper itself decides
// reaches the caller as it should. Nothing newer is nothing; a refusal is a kivo::Error; a progress
// callback that returns false cancels, and one that throws cancels and hands the caller its own
// exception, which cannot pass through the library; a later call completes the download.
//
//   kivo_hpp_test FEED PUBLIC_KEY OTHER_PUBLIC_KEY CACHE
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "kivo.hpp"

namespace {

int failures = 0;

void expect(bool holds, const std::string& what) {
  if (holds) return;
  std::cerr << "FAILED: " << what << "\n";
  ++failures;
}

std::string read_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

struct Thrown {};

// The kind of the kivo::Error that `call` throws, "" when it returns.
template <class Call>
std::string error_kind(Call&& call) {
  try {
    call();
  } catch (const kivo::Error& error) {
    return error.kind();
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: kivo_hpp_test FEED PUBLIC_KEY OTHER_PUBLIC_KEY CACHE\n";
    return 2;
  }
  const std::string feed = argv[1], key = read_text(argv[2]), other_key = read_text(argv[3]), cache = argv[4];
  try {
    expect(!kivo::check_update(feed, key, "1.1.0"), "the feed offers something newer than its newest release");
    expect(error_kind([&] { kivo::check_update(feed, other_key, "1.0.0"); }) == "ValidationError",
           "a feed signed by another key is not refused");
    const std::optional<std::string> release = kivo::check_update(feed, key, "1.0.0");
    expect(release && release->find("\"1.1.0\"") != std::string::npos, "1.1.0 is not offered over 1.0.0");
    if (!release) return 1;

    expect(error_kind([&] {
             kivo::download_release(*release, cache, [](std::uint64_t, std::uint64_t) { return false; });
           }) == "DownloadCancelled",
           "a progress callback returning false did not cancel");

    bool caught = false;
    try {
      kivo::download_release(*release, cache, [](std::uint64_t, std::uint64_t) -> bool { throw Thrown{}; });
    } catch (const Thrown&) {
      caught = true;
    } catch (const kivo::Error& error) {
      std::cerr << "the callback's exception came back as " << error.kind() << ": " << error.what() << "\n";
    }
    expect(caught, "the progress callback's exception did not reach the caller");

    std::uint64_t last = 0, total = 0;
    const std::string result = kivo::download_release(*release, cache, [&](std::uint64_t done, std::uint64_t size) {
      last = done;
      total = size;
      return true;
    });
    expect(result.find("KivoAssistant-1.1.0-pc-beta.zip") != std::string::npos, "no archive in " + result);
    expect(total != 0 && last == total, "the progress did not end at the archive's size");
    expect(std::filesystem::is_regular_file(std::filesystem::u8path(cache) / "KivoAssistant-1.1.0-pc-beta.zip"),
           "the copy is not in the cache");
  } catch (const kivo::Error& error) {
    std::cerr << "unexpected " << error.kind() << ": " << error.what() << "\n";
    return 1;
  }
  if (failures == 0) std::cout << "kivo.hpp feed calls: all checks held\n";
  return failures == 0 ? 0 : 1;
}
