// The release feed as a client reads it from a server: check_feed over the feed file, with the
// descriptor it then asks for. An input that starts with "S" is a feed body, signed here with the
// fixture's key, so that what lies behind the signature check (the feed's members, every release
// row, the choice of release and its descriptor) is reached too; any other input is the feed file
// as it arrives.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/json.h"
#include "common/text.h"
#include "core/release_feed/feed.h"
#include "core/release_feed/publish.h"
#include "platform/crypto.h"
#include "platform/signature.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace kivo;
using namespace kivo::fuzz;
namespace rf = kivo::release_feed;
namespace pf = kivo::platform;

pf::PrivateKey key;
std::string public_key;
std::string descriptor;
std::string feed_file;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A fixed key, so that a signed seed stays signed from one run to the next.
  key = pf::parse_private_key(
      "ecdsa-p256-private 67d4667fe41abcfb243e955168aa0e0e04a976d439a134697e44853d827348d7 "
      "047cf18980b554fb51402af13b59b8989afcef0b7ea493a8fdd2fdfc8d48016bcc17e21b146b72ac14f2665292dcee2888a65ab4"
      "4326f8c385b6d7a9b178de47ad\n");
  public_key = pf::public_key_text(key.public_key);
  const std::string archive = "archive of 2.0.0";
  descriptor = dump_indented(Json{{"version", "2.0.0"},
                                  {"size", archive.size()},
                                  {"sha256", pf::sha256_hex(archive)},
                                  {"filename", "KivoAssistant-2.0.0-pc-beta.zip"}});
  const pf::Signature signature = pf::sign(key, std::string(rf::RELEASE_SIGNED_PREFIX) + descriptor);
  Json row = Json::object();
  row["version"] = "2.0.0";
  row["archive"] = "KivoAssistant-2.0.0-pc-beta.zip";
  row["descriptor"] = "KivoAssistant-2.0.0-pc-beta.json";
  row["descriptor_sha256"] = pf::sha256_hex(descriptor);
  row["signature"] = to_hex(signature.data(), signature.size());
  row["published"] = kCreated;
  row["notes"] = "notes";
  Json body = Json::object();
  body["schema"] = 1;
  body["sequence"] = 1;
  body["published"] = kCreated;
  body["expires"] = kCreated + 3600;
  body["releases"] = Json::array({row});
  feed_file = rf::signed_feed_file(body, key);
  if (seed_directory()) {
    seed("feed", feed_file);
    seed("signed_body", "S" + dump_line(body));
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string file = input;
  if (!input.empty() && input.front() == 'S') {
    Json body;
    try {
      body = parse_json(std::string_view(input).substr(1));
    } catch (const ValidationError&) {
      return 0;
    }
    file = rf::signed_feed_file(body, key);
  }
  rf::CheckOptions options;
  options.clock = fuzz_clock;
  options.read = [&](std::string_view, std::string_view name, std::uint64_t max_bytes) -> std::string {
    const std::string& bytes = name == rf::FEED_NAME ? file : descriptor;
    if (bytes.size() > max_bytes) throw ValidationError("feed file too large");
    return bytes;
  };
  only<ValidationError, OsError>([&] {
    std::optional<rf::OfferedRelease> offer = rf::check_feed("feed", public_key, "1.0.0", options);
    if (offer) {
      check(offer->descriptor == descriptor, "an offered release carries the descriptor that was signed");
      check(offer->size == 16, "an offered release carries the signed size");
    }
  });
  return 0;
}
