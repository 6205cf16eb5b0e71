// kivo keygen, publish and check-update, run as the built tool: what a release engineer and
// support see, exit statuses included.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "core/release_feed/feed.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/spawn.h"
#include "tests/support/test_support.h"

namespace kivo::testing {
namespace {

namespace pf = kivo::platform;

// Runs the kivo tool from a tools folder beside this executable's parent folder, with stdin closed
// and its output and exit code captured.
pf::RunResult kivo(const std::vector<std::string>& arguments) {
  fs::path self = pf::current_executable();
  pf::SpawnOptions options;
  options.program = self.parent_path().parent_path() / "tools" / ("kivo" + self.extension().string());
  options.arguments = arguments;
  options.stdin_mode = pf::Stdio::kNull;
  return pf::run_capture(options, 120);
}

TEST(FeedCommands, KeygenPublishAndCheckUpdateWithTheirExitStatuses) {
  TempDir tmp;
  const std::string private_key = pf::path_text(tmp / "signing.key");
  const std::string public_key = pf::path_text(tmp / "signing.pub");
  const std::string feed = pf::path_text(tmp / "feed");
  pf::RunResult made = kivo({"keygen", private_key, public_key});
  ASSERT_EQ(0, made.exit_code) << made.err;
  const std::string public_text = read_file(tmp / "signing.pub");
  // A second keygen onto the existing private key path exits 1 and leaves the earlier public key
  // as it was.
  EXPECT_EQ(1, kivo({"keygen", private_key, pf::path_text(tmp / "another.pub")}).exit_code);
  EXPECT_EQ(public_text, read_file(tmp / "signing.pub"));

  const std::string archive = "archive of 2.0.0";
  write_file(tmp / "KivoAssistant-2.0.0-pc-beta.zip", archive);
  Json descriptor = Json::object();
  descriptor["version"] = "2.0.0";
  descriptor["size"] = archive.size();
  descriptor["sha256"] = pf::sha256_hex(archive);
  descriptor["filename"] = "KivoAssistant-2.0.0-pc-beta.zip";
  write_file(tmp / "release.json", dump_indented(descriptor));
  // Publishes with the private key and notes; the notes come back in the check's JSON.
  pf::RunResult published = kivo({"publish", feed, pf::path_text(tmp / "KivoAssistant-2.0.0-pc-beta.zip"),
                                   pf::path_text(tmp / "release.json"), "--sign", private_key, "--notes", "新版"});
  ASSERT_EQ(0, published.exit_code) << published.err;
  EXPECT_NE(std::string::npos, published.out.find("published 2.0.0")) << published.out;

  // Running 1.0.0, the feed's 2.0.0 is offered: exit 0 and, with --json, the release as JSON on
  // stdout.
  pf::RunResult offered = kivo({"check-update", feed, "--key", public_key, "--version", "1.0.0", "--json"});
  ASSERT_EQ(0, offered.exit_code) << offered.err;
  Json release = parse_json(offered.out);
  EXPECT_EQ("2.0.0", release["version"]);
  EXPECT_EQ(pf::sha256_hex(archive), release["sha256"]);
  EXPECT_EQ("新版", release["notes"]);

  // Running the published version itself gives exit 1 and "no update".
  pf::RunResult none = kivo({"check-update", feed, "--key", public_key, "--version", "2.0.0"});
  EXPECT_EQ(1, none.exit_code) << none.err;
  EXPECT_NE(std::string::npos, none.out.find("no update")) << none.out;

  // A feed that fails its checks is neither "an update" nor "none".
  ASSERT_EQ(0, kivo({"keygen", pf::path_text(tmp / "other.key"), pf::path_text(tmp / "other.pub")}).exit_code);
  // Checked against an unrelated public key, the feed gives exit 3 and names the failed signature.
  pf::RunResult refused = kivo({"check-update", feed, "--key", pf::path_text(tmp / "other.pub"), "--version", "1.0.0"});
  EXPECT_EQ(3, refused.exit_code);
  EXPECT_NE(std::string::npos, refused.err.find("release feed signature does not verify")) << refused.err;

  // A missing --key, a flag without its value and too few arguments each give the usage status 2.
  for (const std::vector<std::string>& usage :
       {std::vector<std::string>{"check-update", feed, "--version", "1.0.0"},
        std::vector<std::string>{"check-update", feed, "--key", public_key, "--version"},
        std::vector<std::string>{"publish", feed, "--sign"},
        std::vector<std::string>{"keygen", private_key}}) {
    EXPECT_EQ(2, kivo(usage).exit_code) << usage[0];
  }
  // --help prints the usage line of each command and exits 0.
  for (const char* command : {"keygen", "publish", "check-update"}) {
    pf::RunResult help = kivo({command, "--help"});
    EXPECT_EQ(0, help.exit_code);
    EXPECT_NE(std::string::npos, help.out.find(std::string("usage: kivo ") + command)) << command;
  }
}

}  // namespace
}  // namespace kivo::testing
