/*
 * Checks how a program finds and reports its build identity. Each test copies the identity child
 * program into a temporary folder, places or withholds an identity file at
 * assets/build-identity.json beside it, runs the copy, and reads back the JSON it wrote. The
 * runtime part comes from the program's own identity and the producer part from its normalized
 * producer. The last tests call normalize_producer directly and check the identities of the
 * packaged updater and tools folders.
 */
#include <functional>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include "common/clock.h"
#include "core/build_identity/build_identity.h"
#include "core/diagnostic_identity/diagnostic_identity.h"
#include "core/foundation/paths.h"
#include "platform/fs.h"
#include "platform/spawn.h"
#include "tests/support/test_support.h"

namespace kivo::testing {
namespace {

namespace di = kivo::diagnostic_identity;

// 64 lowercase hex digits, the form normalize_producer keeps as source_fingerprint; the same
// length with uppercase letters is dropped.
const std::string kFingerprint = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The sibling program takes this test's extension, so on Windows "kivo_identity_child" becomes
// kivo_identity_child.exe.
fs::path beside_tests(const std::string& name) {
  fs::path self = platform::current_executable();
  return self.parent_path() / (name + self.extension().string());
}

// A copy of the identity child in `dir`, with `identity` as its identity file unless empty.
class IdentityChild {
 public:
  explicit IdentityChild(const fs::path& dir, const std::string& identity = "") : dir_(dir) {
    fs::create_directories(dir);
    program_ = dir / beside_tests("kivo_identity_child").filename();
    // copy_file with default options throws if the target exists, so each child needs a fresh
    // folder, which the TempDir of each test gives.
    fs::copy_file(beside_tests("kivo_identity_child"), program_);
    if (!identity.empty()) write_file(dir / "assets" / "build-identity.json", identity);
  }
  // Runs `program` (this copy by default) and returns what it wrote.
  Json run(const fs::path& program = {}) const {
    platform::SpawnOptions options;
    options.program = program.empty() ? program_ : program;
    // The output file goes in the folder above the program, so it never lands among the files the
    // program inspects. Its random name keeps repeated runs from colliding.
    fs::path out = dir_.parent_path() / ("identity-" + uuid4_hex() + ".json");
    options.arguments = {platform::path_text(out)};
    options.stdin_mode = platform::Stdio::kNull;
    platform::Child child = platform::spawn(options);
    // A child that has not exited by the limit yields no value; value_or(-1) turns that into a
    // failure, and the output file is still read.
    EXPECT_EQ(0, child.wait(60).value_or(-1));
    return parse_json(read_file(out));
  }
  const fs::path& program() const { return program_; }

 private:
  fs::path dir_;
  fs::path program_;
};

// With no identity file, runtime reports the built-in defaults and producer holds only the build's
// version.
TEST(BuildIdentity, WithoutFile_DefaultsAndNoProducerBuildId) {
  TempDir tmp;
  IdentityChild child(tmp / "bin");
  Json result = child.run();
  const Json& runtime = result["runtime"];
  EXPECT_EQ("2.02.4", runtime["version"]);
  EXPECT_EQ("unbuilt-stability-source", runtime["build_id"]);
  EXPECT_EQ(false, runtime["frozen"]);
  EXPECT_FALSE(runtime.contains("exe_sha256"));
  EXPECT_EQ(false, runtime["automatic_display_prepare"]);
  EXPECT_EQ(true, runtime["delta_updates"]);
  // entry must be the copy in the temporary folder, not the test binary it was copied from.
  EXPECT_TRUE(update_install::same_path(platform::path_from_text(runtime["entry"].get<std::string>()), child.program()));
  EXPECT_EQ(runtime["entry"], runtime["executable"]);
  EXPECT_EQ(dump_line(Json{{"version", "2.02.4"}}), dump_line(result["producer"]));
}

// The file's version and channel reach the runtime identity, but the producer keeps the build's
// own version and takes only build_id and source_fingerprint from the file.
TEST(BuildIdentity, FileMembers_ReportedButProducerKeepsBuildVersion) {
  TempDir tmp;
  IdentityChild child(tmp / "bin", dump_line(Json{{"version", "9.9.9"},
                                                  {"build_id", "rel-1.2_3"},
                                                  {"source_fingerprint", kFingerprint},
                                                  {"channel", "beta"},
                                                  {"frozen", true},
                                                  {"exe_sha256", "x"}}));
  Json result = child.run();
  const Json& runtime = result["runtime"];
  EXPECT_EQ("9.9.9", runtime["version"]);
  EXPECT_EQ("beta", runtime["channel"]);
  // A program beside its identity file is the packaged release only in a release build; the
  // members of the same names in the file never count.
  if (build_identity::release_build()) {
    EXPECT_EQ(true, runtime["frozen"]);
    EXPECT_EQ(update_install::sha256(child.program()), runtime["exe_sha256"]);
  } else {
    EXPECT_EQ(false, runtime["frozen"]);
    EXPECT_FALSE(runtime.contains("exe_sha256"));
  }
  EXPECT_EQ(dump_line(Json{{"version", "2.02.4"}, {"build_id", "rel-1.2_3"}, {"source_fingerprint", kFingerprint}}),
            dump_line(result["producer"]));
}

// Each text is broken in a different way: it does not parse, it is an array, it is a string, or it
// is too large. Every one must make runtime_identity throw, which the child reports as an error
// member, and must leave an empty producer.
TEST(BuildIdentity, BrokenFile_FailsRuntimeIdentityAndEmptiesProducer) {
  // The last one is a valid object, but larger than any identity the build writes: it is
  // refused before it is read whole.
  const std::string oversized = "{\"pad\": \"" + std::string(build_identity::IDENTITY_LIMIT, 'x') + "\"}";
  for (const std::string& text : {std::string("{\"version\": "), std::string("[1, 2]"), std::string("\"text\""), oversized}) {
    // Only the first 20 characters are traced, since the oversized text would flood the failure
    // output.
    SCOPED_TRACE(text.substr(0, 20));
    TempDir tmp;
    Json result = IdentityChild(tmp / "bin", text).run();
    EXPECT_TRUE(result["runtime"].contains("error"));
    EXPECT_EQ("{}", dump_line(result["producer"]));
  }
}

// A link to the program placed in another folder must still find the identity file beside the real
// program, and entry must name the real program, not the link.
TEST(BuildIdentity, StartedThroughLink_FindsFileBesideTheRealProgram) {
  TempDir tmp;
  if (!can_create_symlinks(tmp.path())) GTEST_SKIP() << "symbolic links cannot be made here";
  IdentityChild child(tmp / "bin", dump_line(Json{{"build_id", "linked"}}));
  fs::create_directories(tmp / "elsewhere");
  fs::path link = tmp / "elsewhere" / child.program().filename();
  fs::create_symlink(child.program(), link);
  Json result = child.run(link);
  EXPECT_EQ("linked", result["runtime"]["build_id"]);
  EXPECT_TRUE(update_install::same_path(platform::path_from_text(result["runtime"]["entry"].get<std::string>()),
                                        child.program()));
}

// Whatever stands at the identity file's name is tested and read as one open file: a link is
// followed to what it reaches, and only a regular file there is read.
TEST(BuildIdentity, IdentityFile_IsTestedAndReadAsOneOpenFile) {
  // This folder exists only to learn whether links can be made; each case then gets its own
  // TempDir.
  TempDir probe;
  const bool links = can_create_symlinks(probe.path());
  const std::string unbuilt(build_identity::DEFAULT_BUILD_ID);
  struct Case {
    const char* name;
    bool needs_links;
    std::function<void(const fs::path& file, const fs::path& elsewhere)> make;
    std::string build_id;
  };
  // A case expecting the unbuilt build id shows that nothing at that name was read.
  const Case cases[] = {
      {"directory", false, [](const fs::path& file, const fs::path&) { fs::create_directories(file); }, unbuilt},
      {"link to a file", true,
       [](const fs::path& file, const fs::path& elsewhere) {
         write_file(elsewhere / "identity.json", dump_line(Json{{"build_id", "linked-file"}}));
         fs::create_symlink(elsewhere / "identity.json", file);
       },
       "linked-file"},
      {"link to a directory", true,
       [](const fs::path& file, const fs::path& elsewhere) {
         fs::create_directories(elsewhere / "folder");
         fs::create_directory_symlink(elsewhere / "folder", file);
       },
       unbuilt},
      {"dangling link", true,
       [](const fs::path& file, const fs::path& elsewhere) { fs::create_symlink(elsewhere / "missing.json", file); }, unbuilt},
#ifndef _WIN32
      {"pipe", false, [](const fs::path& file, const fs::path&) { ASSERT_EQ(0, ::mkfifo(file.c_str(), 0600)); }, unbuilt},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases that need links are skipped one by one when links cannot be made, so the directory
    // case (and the pipe case where built) still runs.
    if (c.needs_links && !links) continue;
    TempDir tmp;
    IdentityChild child(tmp / "bin");
    // The assets folder is made here because the make functions create only the entry at the
    // file's path.
    fs::create_directories(tmp / "bin" / "assets");
    fs::create_directories(tmp / "elsewhere");
    c.make(tmp / "bin" / "assets" / "build-identity.json", tmp / "elsewhere");
    Json result = child.run();
    EXPECT_EQ(c.build_id, result["runtime"]["build_id"]) << dump_line(result["runtime"]);
    Json producer{{"version", "2.02.4"}};
    // producer gains build_id only when a file was actually read, as in the link-to-a-file case.
    if (c.build_id != unbuilt) producer["build_id"] = c.build_id;
    EXPECT_EQ(dump_line(producer), dump_line(result["producer"]));
  }
}

// From these cases: a non-object or an empty object gives null, and so does an object left empty
// once invalid members are dropped. A build_id is kept at 128 characters but not at 129, and not
// when it starts with '.', '-' or '_', holds a space, begins with "unbuilt-" or is not a string.
// The version "1000.1.1" and unknown members are dropped, while "10.0.255" is kept.
TEST(NormalizeProducer, KeepsOnlyValidMembers) {
  const std::string id128 = "a" + std::string(127, 'b');
  struct Case {
    Json value;
    Json expected;
  };
  const Case cases[] = {
      {Json::array(), nullptr},
      {"2.02.4", nullptr},
      {Json::object(), nullptr},
      {Json{{"version", "1.2"}, {"build_id", "unbuilt-x"}}, nullptr},
      {Json{{"build_id", id128}}, Json{{"build_id", id128}}},
      {Json{{"build_id", id128 + "c"}}, nullptr},
      {Json{{"build_id", ".a"}}, nullptr},
      {Json{{"build_id", "-a"}}, nullptr},
      {Json{{"build_id", "_a"}}, nullptr},
      {Json{{"build_id", "a b"}}, nullptr},
      {Json{{"build_id", 7}}, nullptr},
      {Json{{"source_fingerprint", "ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789"}}, nullptr},
      {Json{{"source_fingerprint", kFingerprint}, {"other", 1}, {"version", "1000.1.1"}},
       Json{{"source_fingerprint", kFingerprint}}},
      {Json{{"source_fingerprint", kFingerprint}, {"build_id", "b1"}, {"version", "10.0.255"}},
       Json{{"version", "10.0.255"}, {"build_id", "b1"}, {"source_fingerprint", kFingerprint}}},
  };
  for (const Case& c : cases) EXPECT_EQ(dump_line(c.expected), dump_line(di::normalize_producer(c.value))) << dump_line(c.value);
}

TEST(BuildIdentity, PackagedProgramsCarryAValidIdentity) {
  // The packaged folders are expected as siblings of this test's own folder, two levels above the
  // executable.
  fs::path build = platform::current_executable().parent_path().parent_path();
  for (const char* folder : {"updater", "tools"}) {
    SCOPED_TRACE(folder);
    fs::path file = build / folder / "assets" / "build-identity.json";
    ASSERT_TRUE(fs::is_regular_file(file));
    Json identity = parse_json(read_file(file));
    Json producer = di::normalize_producer(identity);
    ASSERT_TRUE(producer.is_object());
    // Normalization must keep both members unchanged, not drop them as invalid.
    EXPECT_EQ(identity["build_id"], producer["build_id"]);
    EXPECT_EQ(identity["source_fingerprint"], producer["source_fingerprint"]);
  }
}

}  // namespace
}  // namespace kivo::testing
