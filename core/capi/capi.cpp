// The C interface: a thin layer that turns C arguments into the library's C++ calls and every
// exception into a status and an error object. Nothing thrown may cross into a C caller, so every
// exported function runs its body inside call().
#include "kivo.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/json.h"
#include "common/text.h"
#include "core/build_identity/build_identity.h"
#include "core/diagnostic_identity/diagnostic_identity.h"
#include "core/foundation/paths.h"
#include "core/installation_store/overview.h"
#include "core/release_cache/download_cache.h"
#include "core/release_feed/download.h"
#include "core/release_feed/feed.h"
#include "core/status_io/status_io.h"
#include "core/update_install/helper_start.h"
#include "core/update_install/launch.h"
#include "core/update_install/plan.h"
#include "core/update_install/prepare.h"
#include "core/update_processes/locks.h"
#include "core/update_recovery/discovery.h"
#include "platform/fs.h"

namespace pf = kivo::platform;
namespace upd = kivo::update_install;

// Error object handed to C callers and read only through the kivo_error_* accessors; kind and
// message are always set, while winerror and errnum are present only when the exception that
// caused the failure was an OsError that carried them.
struct kivo_error {
  std::string kind;
  std::string message;
  std::optional<std::uint32_t> winerror;
  std::optional<int> errnum;
};

// Gives C callers an opaque handle around a StatusChannel; it is built in place inside a kChannel
// block by give_object(), and kivo_free() runs its destructor.
struct kivo_status_channel {
  explicit kivo_status_channel(const std::filesystem::path& directory) : channel(directory) {}
  kivo::status_io::StatusChannel channel;
};

namespace {

// Everything handed to a C caller sits behind this header, so that kivo_free() can tell text,
// error objects and channels apart and refuse pointers it never gave out.
constexpr std::uint64_t kMagic = 0x6b69766f2d6f626aull;
// Tells kivo_free() which destructor a block needs, and lets channel_argument() refuse a text or
// error pointer passed where a channel is expected.
enum class Kind : std::uint32_t { kText = 1, kError = 2, kChannel = 3 };
// With alignas(16) the header takes 16 bytes, so the payload after it starts at the same 16-byte
// boundary that malloc returned and can hold any object placed there.
struct alignas(16) Header {
  std::uint64_t magic;
  Kind kind;
};
static_assert(sizeof(Header) % alignof(std::max_align_t) == 0 || sizeof(Header) == 16);

// Allocates the header and the payload as one malloc block and returns the address just past the
// header; for the text "abc" the request is allocate(kText, 4), which mallocs 16 + 4 = 20 bytes. A
// null result becomes bad_alloc, which call() turns into KIVO_OUT_OF_MEMORY.
void* allocate(Kind kind, std::size_t size) {
  void* block = std::malloc(sizeof(Header) + size);
  if (block == nullptr) throw std::bad_alloc();
  auto* header = static_cast<Header*>(block);
  header->magic = kMagic;
  header->kind = kind;
  return static_cast<char*>(block) + sizeof(Header);
}

// Steps back sizeof(Header) bytes from a pointer returned by allocate() and accepts it only when
// the magic mark is there; otherwise it returns null.
Header* header_of(void* pointer) {
  auto* header = reinterpret_cast<Header*>(static_cast<char*>(pointer) - sizeof(Header));
  return header->magic == kMagic ? header : nullptr;
}

// The copy includes the terminating NUL, so the caller receives a C string of size() + 1 bytes
// that must be released with kivo_free().
char* give_text(const std::string& text) {
  char* out = static_cast<char*>(allocate(Kind::kText, text.size() + 1));
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// Constructs T by placement new in a freshly allocated block. If the constructor throws, the whole
// block is freed from its real start, the header, and the exception is rethrown, so a failed
// construction leaks nothing.
template <class T, class... Args>
T* give_object(Kind kind, Args&&... args) {
  void* memory = allocate(kind, sizeof(T));
  try {
    return new (memory) T(std::forward<Args>(args)...);
  } catch (...) {
    std::free(static_cast<char*>(memory) - sizeof(Header));
    throw;
  }
}

// A wrong argument of the call itself, as opposed to a refusal by the operation.
class InvalidArgument : public kivo::ValidationError {
 public:
  using ValidationError::ValidationError;
};

// Returns a reference to the caller's output variable, so the body writes through it only at its
// last step, after every argument has been checked and the operation has succeeded.
template <class T>
T& required(T* pointer, const char* name) {
  if (pointer == nullptr) throw InvalidArgument(std::string(name) + " is NULL");
  return *pointer;
}

// Reads up to the first NUL. NULL and invalid UTF-8 are both refused as InvalidArgument, which
// reaches the caller as KIVO_INVALID_ARGUMENT.
std::string text_argument(const char* text, const char* name) {
  if (text == nullptr) throw InvalidArgument(std::string(name) + " is NULL");
  std::string value(text);
  if (!kivo::valid_utf8(value)) throw InvalidArgument(std::string(name) + " is not UTF-8 text");
  return value;
}

// Adds a rule on top of text_argument(): the empty string is also refused, because it names no
// path.
std::filesystem::path path_argument(const char* text, const char* name) {
  std::string value = text_argument(text, name);
  if (value.empty()) throw InvalidArgument(std::string(name) + " is empty");
  return pf::path_from_text(value);
}

// A JSON object argument; NULL gives an empty object when `optional`.
kivo::Json object_argument(const char* text, const char* name, bool optional) {
  // A NULL that is not optional goes on to text_argument() and is refused there as NULL. Parse
  // errors are rethrown as InvalidArgument, so malformed input yields KIVO_INVALID_ARGUMENT rather
  // than KIVO_FAILED.
  if (text == nullptr && optional) return kivo::Json::object();
  std::string value = text_argument(text, name);
  kivo::Json parsed;
  try {
    parsed = kivo::parse_json(value);
  } catch (const kivo::ValidationError& error) {
    throw InvalidArgument(std::string(name) + " is not JSON: " + error.what());
  }
  if (!parsed.is_object()) throw InvalidArgument(std::string(name) + " is not a JSON object");
  return parsed;
}

// Refuses members an options object does not know, so that a misspelt option is not ignored.
void known_members(const kivo::Json& options, std::initializer_list<const char*> names, const char* name) {
  // Every key must appear among `names`; for example {"wait_owner_handoff": true, "x": 1} is
  // refused because of "x". An empty object passes.
  for (auto& [key, value] : options.items()) {
    bool known = false;
    for (const char* candidate : names) known = known || key == candidate;
    if (!known) throw InvalidArgument(std::string(name) + " has an unknown member \"" + key + "\"");
  }
}

// Only 0 and 1 are accepted; any other nonzero value, such as 2, is refused rather than being
// treated as true.
bool flag_argument(int value, const char* name) {
  if (value != 0 && value != 1) throw InvalidArgument(std::string(name) + " must be 0 or 1");
  return value == 1;
}

// A NULL `error` means the caller only wants the status. If allocating the error object fails,
// *error is left null, so the caller sees the failing status with no object.
void fail(kivo_error** error, std::string kind, std::string message, std::optional<std::uint32_t> winerror = {},
          std::optional<int> errnum = {}) {
  if (error == nullptr) return;
  try {
    *error = give_object<kivo_error>(Kind::kError,
                                     kivo_error{std::move(kind), std::move(message), winerror, errnum});
  } catch (...) {
    *error = nullptr;
  }
}

// Messages reach C callers as UTF-8 whatever produced them.
std::string utf8_message(const char* text) {
  // A NULL what() becomes the empty message, and a message that is not valid UTF-8 is replaced by
  // a fixed text instead of being passed on.
  std::string message(text ? text : "");
  return kivo::valid_utf8(message) ? message : std::string("(message not UTF-8)");
}

// Every exported function runs inside this wrapper: exceptions become a status plus an optional
// error object, so nothing thrown crosses into C.
template <class Body>
kivo_status call(kivo_error** error, Body&& body) noexcept {
  // Cleared first, so a caller that receives KIVO_OK never finds a stale pointer in *error.
  if (error != nullptr) *error = nullptr;
  try {
    body();
    return KIVO_OK;
  } catch (const InvalidArgument& e) {
    fail(error, "ValidationError", utf8_message(e.what()));
    return KIVO_INVALID_ARGUMENT;
  } catch (const kivo::OsError& e) {
    fail(error, e.kind(), utf8_message(e.what()), e.winerror(), e.errnum());
  } catch (const std::bad_alloc&) {
    // No error object is made here, because making one would need another allocation.
    return KIVO_OUT_OF_MEMORY;
  } catch (const std::exception& e) {
    fail(error, kivo::error_kind(e), utf8_message(e.what()));
  } catch (...) {
    fail(error, "UnknownError", "an unknown error");
  }
  return KIVO_FAILED;
}

}  // namespace

extern "C" {

// The header this library was built with: a program compares it with its own.
uint32_t kivo_version(void) { return KIVO_VERSION; }

// The returned pointer belongs to the error object and is valid until kivo_free() releases it; a
// NULL error gives the empty string.
const char* kivo_error_kind(const kivo_error* error) { return error ? error->kind.c_str() : ""; }

const char* kivo_error_message(const kivo_error* error) { return error ? error->message.c_str() : ""; }

// Returns 1 only when a Windows error code is present. `code` may be NULL when the caller just
// wants to know whether one exists.
int kivo_error_winerror(const kivo_error* error, uint32_t* code) {
  if (error == nullptr || !error->winerror) return 0;
  if (code != nullptr) *code = *error->winerror;
  return 1;
}

int kivo_error_errno(const kivo_error* error, int* number) {
  if (error == nullptr || !error->errnum) return 0;
  if (number != nullptr) *number = *error->errnum;
  return 1;
}

// NULL and pointers without the magic mark are ignored. Errors and channels get their destructors
// run before the block is freed; text needs none.
void kivo_free(void* pointer) {
  if (pointer == nullptr) return;
  Header* header = header_of(pointer);
  if (header == nullptr) return;  // not ours: leaking beats corrupting the caller's heap
  switch (header->kind) {
    case Kind::kError:
      static_cast<kivo_error*>(pointer)->~kivo_error();
      break;
    case Kind::kChannel:
      static_cast<kivo_status_channel*>(pointer)->~kivo_status_channel();
      break;
    case Kind::kText:
      break;
  }
  // The mark is cleared before the block is released, so the freed header no longer looks like one
  // that allocate() handed out.
  header->magic = 0;
  std::free(header);
}

// All arguments are checked before prepare_update() runs, so a bad argument never starts a
// preparation. On success *plan_path receives the plan file's path as text.
kivo_status kivo_prepare_update(const char* archive, const char* release_json, const char* installation,
                                const char* executable, const char* current_version, const char* options_json,
                                char** plan_path, kivo_error** error) {
  return call(error, [&] {
    auto archive_path = path_argument(archive, "archive");
    auto release = object_argument(release_json, "release_json", false);
    auto installation_path = path_argument(installation, "installation");
    auto executable_path = path_argument(executable, "executable");
    auto version = text_argument(current_version, "current_version");
    auto options = object_argument(options_json, "options_json", true);
    known_members(options, {"wait_owner_handoff"}, "options_json");
    char*& out = required(plan_path, "plan_path");
    upd::PrepareOptions prepare;
    // The PrepareOptions default is used unless the option is present.
    if (options.contains("wait_owner_handoff")) prepare.wait_owner_handoff = options["wait_owner_handoff"];
    auto plan = upd::prepare_update(archive_path, release, installation_path, executable_path, version, prepare);
    out = give_text(pf::path_text(plan));
  });
}

// The plan at plan_path is loaded against the expected digest, and on success *plan_json receives
// it as a single line of JSON.
kivo_status kivo_load_plan(const char* plan_path, const char* digest, char** plan_json, kivo_error** error) {
  return call(error, [&] {
    auto path = path_argument(plan_path, "plan_path");
    auto expected = text_argument(digest, "digest");
    char*& out = required(plan_json, "plan_json");
    out = give_text(kivo::dump_line(upd::load_plan(path, expected)));
  });
}

kivo_status kivo_start_helper(const char* plan_path, uint32_t* pid, kivo_error** error) {
  return call(error, [&] {
    auto path = path_argument(plan_path, "plan_path");
    auto child = upd::start_helper(path);
    // `pid` may be NULL; the helper is started either way.
    if (pid != nullptr) *pid = child.pid();
  });
}

kivo_status kivo_cancel_prepared_update(const char* plan_path, const char* installation, const char* version,
                                        char** retired_path, kivo_error** error) {
  return call(error, [&] {
    auto path = path_argument(plan_path, "plan_path");
    auto target = path_argument(installation, "installation");
    auto expected = text_argument(version, "version");
    auto retired = upd::cancel_prepared_update(path, target, expected);
    // `retired_path` is optional: NULL skips returning the path, but the cancellation still
    // happens.
    if (retired_path != nullptr) *retired_path = give_text(pf::path_text(retired));
  });
}

kivo_status kivo_answer_probe(const char* answer_path, const char* version, kivo_error** error) {
  return call(error, [&] {
    auto path = path_argument(answer_path, "answer_path");
    upd::write_probe_answer(path, text_argument(version, "version"));
  });
}

kivo_status kivo_startup_ack(const char* version, kivo_error** error) {
  return call(error, [&] { upd::startup_ack(text_argument(version, "version")); });
}

kivo_status kivo_startup_notice(const char* installation, char** notice, kivo_error** error) {
  return call(error, [&] {
    auto target = path_argument(installation, "installation");
    char*& out = required(notice, "notice");
    out = give_text(kivo::update_recovery::startup_notice(target));
  });
}

kivo_status kivo_installation_is_updating(const char* installation, int* updating, kivo_error** error) {
  return call(error, [&] {
    auto target = path_argument(installation, "installation");
    int& out = required(updating, "updating");
    // Written as 1 or 0 so C callers get a plain int truth value.
    out = kivo::update_processes::installation_is_updating(target) ? 1 : 0;
  });
}

kivo_status kivo_client_installation_info(const char* executable, const char* options_json, char** overview_json,
                                          kivo_error** error) {
  return call(error, [&] {
    auto program = path_argument(executable, "executable");
    auto options = object_argument(options_json, "options_json", true);
    known_members(options, {"frozen", "version", "build_id"}, "options_json");
    kivo::installation_store::InfoOptions info;
    if (options.contains("frozen")) {
      if (!options["frozen"].is_boolean()) throw InvalidArgument("options_json \"frozen\" is not a boolean");
      info.frozen = options["frozen"].get<bool>();
    }
    // Each pair binds an option key to the InfoOptions field it fills; for example {"version":
    // "2.02.4"} sets info.version and leaves build_id at its default. Values that are not text are
    // refused as InvalidArgument.
    for (auto [key, target] : {std::pair{"version", &info.version}, std::pair{"build_id", &info.build_id}}) {
      if (!options.contains(key)) continue;
      if (!options[key].is_string()) throw InvalidArgument(std::string("options_json \"") + key + "\" is not text");
      *target = options[key].get<std::string>();
    }
    char*& out = required(overview_json, "overview_json");
    out = give_text(kivo::dump_line(kivo::installation_store::client_installation_info(program, info)));
  });
}

kivo_status kivo_record_verified(const char* archive, const char* release_json, int newly_created, int* recorded,
                                 kivo_error** error) {
  return call(error, [&] {
    auto path = path_argument(archive, "archive");
    auto release = object_argument(release_json, "release_json", false);
    bool fresh = flag_argument(newly_created, "newly_created");
    int& out = required(recorded, "recorded");
    // `fresh` is passed on as a JSON boolean; *recorded is 1 when record_verified() reports true.
    out = kivo::release_cache::record_verified(path, release, kivo::Json(fresh)) ? 1 : 0;
  });
}

kivo_status kivo_check_update(const char* feed, const char* public_key, const char* current_version,
                              const char* options_json, char** release_json, kivo_error** error) {
  return call(error, [&] {
    const std::string location = text_argument(feed, "feed");
    const std::string key = text_argument(public_key, "public_key");
    const std::string version = text_argument(current_version, "current_version");
    const kivo::Json options = object_argument(options_json, "options_json", true);
    known_members(options, {"state_file"}, "options_json");
    char*& out = required(release_json, "release_json");
    // Set before the check so that, when the feed offers nothing, the call returns KIVO_OK with
    // *release_json still NULL.
    out = nullptr;
    kivo::release_feed::CheckOptions check;
    if (options.contains("state_file")) {
      if (!options["state_file"].is_string()) throw InvalidArgument("options_json \"state_file\" is not text");
      check.state_file = pf::path_from_text(options["state_file"].get<std::string>());
    }
    const auto offer = kivo::release_feed::check_feed(location, key, version, check);
    if (offer) out = give_text(kivo::dump_line(kivo::release_feed::offered_release_json(*offer)));
  });
}

kivo_status kivo_download_release(const char* release_json, const char* cache_directory, kivo_progress_fn progress,
                                  void* context, char** result_json, kivo_error** error) {
  return call(error, [&] {
    const kivo::Json release = object_argument(release_json, "release_json", false);
    const auto cache = path_argument(cache_directory, "cache_directory");
    char*& out = required(result_json, "result_json");
    out = nullptr;
    // The three members must all be text before any download starts; for example, a numeric
    // "version" is refused as InvalidArgument.
    for (const char* name : {"archive", "descriptor", "version"})
      if (!release.contains(name) || !release[name].is_string())
        throw InvalidArgument(std::string("release_json has no text \"") + name + "\"");
    const std::string descriptor = release["descriptor"].get<std::string>();
    kivo::release_feed::DownloadOptions options;
    if (progress != nullptr)
      options.progress = [&](std::uint64_t done, std::uint64_t total) { return progress(done, total, context) != 0; };
    const auto result = kivo::release_feed::download_release(release["archive"].get<std::string>(),
                                                             kivo::parse_json(descriptor), cache, options);
    // The result repeats the release's descriptor text and version unchanged, next to the cached
    // archive path and the download's reused and received values.
    kivo::Json record = kivo::Json::object();
    record["archive"] = pf::path_text(result.archive);
    record["descriptor"] = descriptor;
    record["version"] = release["version"];
    record["reused"] = result.reused;
    record["received"] = result.received;
    out = give_text(kivo::dump_line(record));
  });
}

kivo_status kivo_runtime_identity(char** identity_json, kivo_error** error) {
  return call(error, [&] {
    char*& out = required(identity_json, "identity_json");
    out = give_text(kivo::dump_line(kivo::build_identity::runtime_identity()));
  });
}

kivo_status kivo_current_producer(char** producer_json, kivo_error** error) {
  return call(error, [&] {
    char*& out = required(producer_json, "producer_json");
    out = give_text(kivo::dump_line(kivo::diagnostic_identity::current_producer()));
  });
}

// Any JSON value is accepted here, not only an object: normalize_producer() itself decides what,
// if anything, survives.
kivo_status kivo_normalize_producer(const char* value_json, char** producer_json, kivo_error** error) {
  return call(error, [&] {
    std::string text = text_argument(value_json, "value_json");
    kivo::Json value;
    try {
      value = kivo::parse_json(text);
    } catch (const kivo::ValidationError& e) {
      throw InvalidArgument(std::string("value_json is not JSON: ") + e.what());
    }
    char*& out = required(producer_json, "producer_json");
    out = give_text(kivo::dump_line(kivo::diagnostic_identity::normalize_producer(value)));
  });
}

// The channel lives in a kChannel block and must be released with kivo_free(), which runs its
// destructor.
kivo_status kivo_status_channel_open(const char* directory, kivo_status_channel** channel, kivo_error** error) {
  return call(error, [&] {
    auto path = path_argument(directory, "directory");
    kivo_status_channel*& out = required(channel, "channel");
    out = give_object<kivo_status_channel>(Kind::kChannel, path);
  });
}

namespace {
// The header check refuses a text or error pointer passed as a channel, as long as it came from
// this library.
kivo::status_io::StatusChannel& channel_argument(kivo_status_channel* channel) {
  if (channel == nullptr) throw InvalidArgument("channel is NULL");
  Header* header = header_of(channel);
  if (header == nullptr || header->kind != Kind::kChannel) throw InvalidArgument("channel is not a status channel");
  return channel->channel;
}
}  // namespace

kivo_status kivo_status_channel_publish(kivo_status_channel* channel, const char* record_json, int* written,
                                        char** numbered_json, kivo_error** error) {
  return call(error, [&] {
    auto& publisher = channel_argument(channel);
    auto record = object_argument(record_json, "record_json", false);
    int& out = required(written, "written");
    bool ok = publisher.publish(record);
    // The record is dumped after publish() has used it, and the text is allocated before either
    // output is written, so a failed allocation leaves *written untouched.
    char* numbered = numbered_json != nullptr ? give_text(kivo::dump_line(record)) : nullptr;
    out = ok ? 1 : 0;
    if (numbered_json != nullptr) *numbered_json = numbered;
  });
}

kivo_status kivo_status_channel_finish(kivo_status_channel* channel, const char* record_json, int* written,
                                       kivo_error** error) {
  return call(error, [&] {
    auto& publisher = channel_argument(channel);
    auto record = object_argument(record_json, "record_json", false);
    int& out = required(written, "written");
    // *written receives finish()'s result as 1 or 0.
    out = publisher.finish(record) ? 1 : 0;
  });
}

kivo_status kivo_read_run_status(const char* directory, char** record_json, kivo_error** error) {
  return call(error, [&] {
    auto path = path_argument(directory, "directory");
    char*& out = required(record_json, "record_json");
    // On success *record_json receives the run status read from the directory as a single line of
    // JSON.
    out = give_text(kivo::dump_line(kivo::status_io::read_run_status(path)));
  });
}

kivo_status kivo_runtime_data_dir(const char* installation, char** directory, kivo_error** error) {
  return call(error, [&] {
    auto path = path_argument(installation, "installation");
    char*& out = required(directory, "directory");
    // The runtime data directory is returned as text for the caller to release with kivo_free().
    out = give_text(pf::path_text(kivo::status_io::runtime_data_dir(path)));
  });
}

}  // extern "C"
