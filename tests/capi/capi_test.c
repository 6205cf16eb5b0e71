/* A C program (compiled as C) that calls every function of kivo.h through the shared library:
 * each with a call that succeeds where the test can make one, and with wrong arguments (NULL,
 * text that is not UTF-8, JSON of the wrong shape), refusals and OS errors.
 *
 * Usage: kivo_capi_test WORK, where WORK is an existing, empty directory holding an empty
 * directory "runs". Exit 0 when every check passed. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kivo.h"

/* Counted rather than aborting, so every check runs and main reports the total. */
static int failures = 0;

/* The do/while(0) wrapper makes the macro one statement, safe under an if without braces. */
#define CHECK(condition)                                                     \
  do {                                                                       \
    if (!(condition)) {                                                      \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                            \
    }                                                                        \
  } while (0)

/* Checks a failed call's status and error, then frees the error. */
static void expect_failure(int line, kivo_status status, kivo_status expected, kivo_error* error, const char* kind,
                           const char* message_part) {
  /* The NULL test comes first so the error accessors are reached only with an error. strstr with
     an empty part always matches, so "" accepts any message. */
  if (status != expected || error == NULL || strcmp(kivo_error_kind(error), kind) != 0 ||
      strstr(kivo_error_message(error), message_part) == NULL) {
    fprintf(stderr, "line %d: expected status %d %s containing \"%s\", got status %d %s \"%s\"\n", line,
            (int)expected, kind, message_part, (int)status, error ? kivo_error_kind(error) : "(no error)",
            error ? kivo_error_message(error) : "");
    ++failures;
  }
  /* Freeing happens whether or not the check passed; kivo_free accepts NULL, as
     test_errors_and_free shows. */
  kivo_free(error);
}
/* Each use declares a fresh error_ set to NULL inside its own block, so a failure left from an
   earlier call cannot be mistaken for this one. */
#define EXPECT_FAILURE(call, expected, kind, part)              \
  do {                                                          \
    kivo_error* error_ = NULL;                                  \
    kivo_status status_ = (call);                               \
    expect_failure(__LINE__, status_, expected, error_, kind, part); \
  } while (0)
/* `call` must use `error_` as its error argument. */

static void expect_ok(int line, kivo_status status, kivo_error* error) {
  /* Success needs both KIVO_OK and no error object; a success that still set an error counts as a
     failure. */
  if (status != KIVO_OK || error != NULL) {
    fprintf(stderr, "line %d: expected success, got status %d %s \"%s\"\n", line, (int)status,
            error ? kivo_error_kind(error) : "", error ? kivo_error_message(error) : "");
    ++failures;
  }
  kivo_free(error);
}
#define EXPECT_OK(call)                  \
  do {                                   \
    kivo_error* error_ = NULL;           \
    kivo_status status_ = (call);        \
    expect_ok(__LINE__, status_, error_); \
  } while (0)

/* The size counts the separator and the terminator: "w" and "runs" give 1 + 4 + 2 = 7 bytes for
   "w/runs". A forward slash is used on every platform. */
static char* join(const char* directory, const char* name) {
  size_t size = strlen(directory) + strlen(name) + 2;
  char* path = (char*)malloc(size);
  snprintf(path, size, "%s/%s", directory, name);
  return path;
}

/* Always returns a zeroed 4096-byte buffer that the caller frees. A file that cannot be opened
   reads as "", so a comparison fails instead of crashing. At most 4095 bytes are read, keeping
   room for the terminator. */
static char* read_file(const char* path) {
  FILE* file = fopen(path, "rb");
  char* text = (char*)calloc(4096, 1);
  if (file != NULL) {
    size_t n = fread(text, 1, 4095, file);
    text[n] = '\0';
    fclose(file);
  }
  return text;
}

/* A release description with version 2.10.0 whose named archive is never created in WORK. */
static const char* kRelease =
    "{\"version\": \"2.10.0\", \"size\": 10, \"sha256\": "
    "\"0000000000000000000000000000000000000000000000000000000000000000\", \"filename\": "
    "\"KivoAssistant-2.10.0-pc-beta.zip\"}";

/* The error accessors accept NULL, giving "" for text and 0 (no number) for codes. */
static void test_errors_and_free(void) {
  uint32_t code = 0;
  int number = 0;
  kivo_free(NULL);
  CHECK(strcmp(kivo_error_kind(NULL), "") == 0);
  CHECK(strcmp(kivo_error_message(NULL), "") == 0);
  CHECK(kivo_error_winerror(NULL, &code) == 0);
  CHECK(kivo_error_errno(NULL, &number) == 0);
  /* Without an error slot a failure is still only a status. */
  CHECK(kivo_startup_ack(NULL, NULL) == KIVO_INVALID_ARGUMENT);
}

/* From these cases, a library serves this header when it has the same major version and is not
   older. The case with the major one lower and a large minor and patch shows that major versions
   are compared before minor and patch. */
static void test_version(void) {
  /* Which loaded libraries a program built with this header takes. */
  static const struct {
    uint32_t library;
    int serves;
  } cases[] = {
      {KIVO_VERSION, 1},
      {KIVO_VERSION + 1, 1},
      {KIVO_MAKE_VERSION(KIVO_VERSION_MAJOR, KIVO_VERSION_MINOR + 1, 0), 1},
      {KIVO_VERSION - 1, 0},
      {KIVO_MAKE_VERSION(KIVO_VERSION_MAJOR + 1, 0, 0), 0},
      {KIVO_MAKE_VERSION(KIVO_VERSION_MAJOR - 1, 999, 999), 0},
  };
  size_t i;
  CHECK(kivo_version() == KIVO_VERSION);
  /* The element count comes from sizeof, so a case added to the table is checked without touching
     the loop. */
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    if (KIVO_VERSION_SERVES(cases[i].library) != cases[i].serves) {
      fprintf(stderr, "version %lu: expected serves=%d\n", (unsigned long)cases[i].library, cases[i].serves);
      ++failures;
    }
  }
}

/* Argument problems, such as NULL, bytes that are not UTF-8, JSON of the wrong shape, unknown
   option members or a missing output slot, give KIVO_INVALID_ARGUMENT. Refusals by the operation
   itself give KIVO_FAILED, with the message parts given as UTF-8 bytes. */
static void test_prepare_update(const char* work) {
  char* plan = NULL;
  char* installation = join(work, "app");
  /* A file name with non-ASCII UTF-8 bytes, so paths are taken as UTF-8 text. */
  char* executable = join(work, "app/\xe6\xa0\x97\xe6\xa0\x97\xe5\x8a\xa9\xe6\x89\x8b.exe");
  char* archive = join(work, "KivoAssistant-2.10.0-pc-beta.zip");
  EXPECT_FAILURE(kivo_prepare_update(NULL, kRelease, installation, executable, "2.9.9", NULL, &plan, &error_),
                 KIVO_INVALID_ARGUMENT, "ValidationError", "archive is NULL");
  EXPECT_FAILURE(kivo_prepare_update(archive, kRelease, "\xff\xfe", executable, "2.9.9", NULL, &plan, &error_),
                 KIVO_INVALID_ARGUMENT, "ValidationError", "not UTF-8");
  EXPECT_FAILURE(kivo_prepare_update(archive, "[1]", installation, executable, "2.9.9", NULL, &plan, &error_),
                 KIVO_INVALID_ARGUMENT, "ValidationError", "not a JSON object");
  EXPECT_FAILURE(kivo_prepare_update(archive, "{\"version\":", installation, executable, "2.9.9", NULL, &plan,
                                     &error_),
                 KIVO_INVALID_ARGUMENT, "ValidationError", "not JSON");
  EXPECT_FAILURE(kivo_prepare_update(archive, kRelease, installation, executable, "2.9.9", "{\"wait\": true}",
                                     &plan, &error_),
                 KIVO_INVALID_ARGUMENT, "ValidationError", "unknown member");
  EXPECT_FAILURE(kivo_prepare_update(archive, kRelease, installation, executable, "2.9.9", NULL, NULL, &error_),
                 KIVO_INVALID_ARGUMENT, "ValidationError", "plan_path is NULL");
  /* Refusals of the operation itself, before anything is created. */
  EXPECT_FAILURE(kivo_prepare_update(archive, kRelease, installation, executable, "2.9.9",
                                     "{\"wait_owner_handoff\": 1}", &plan, &error_),
                 KIVO_FAILED, "ValidationError", "\xe6\x97\xa0\xe6\x95\x88\xe7\x9a\x84\xe6\x9b\xb4\xe6\x96\xb0");
  EXPECT_FAILURE(kivo_prepare_update(archive, kRelease, installation, executable, "dev", NULL, &plan, &error_),
                 KIVO_FAILED, "ValidationError", "\xe6\x97\xa0\xe6\x95\x88\xe7\x89\x88\xe6\x9c\xac\xe5\x8f\xb7");
  /* The current version equals the release's version 2.10.0. */
  EXPECT_FAILURE(kivo_prepare_update(archive, kRelease, installation, executable, "2.10.0", NULL, &plan, &error_),
                 KIVO_FAILED, "ValidationError", "\xe4\xb8\x8d\xe8\x83\xbd\xe9\x87\x8d\xe5\xa4\x8d");
  /* Not an installed entry: the folder does not even exist. */
  EXPECT_FAILURE(kivo_prepare_update(archive, kRelease, installation, executable, "2.9.9", NULL, &plan, &error_),
                 KIVO_FAILED, "ValidationError", "\xe5\xbc\x80\xe5\x8f\x91\xe5\x85\xa5\xe5\x8f\xa3");
  /* None of these failures may hand back a plan path. */
  CHECK(plan == NULL);
  free(installation);
  free(executable);
  free(archive);
}

static void test_plan_calls(const char* work) {
  /* A plan inside an update folder that was never created, so loading it fails in the OS. */
  char* missing = join(work, ".kivo-update-0123456789abcdef0123456789abcdef/plan.json");
  char* text = NULL;
  char* retired = NULL;
  uint32_t pid = 0;
  kivo_error* error = NULL;
  uint32_t code = 0;
  int number = 0;
  /* A missing plan is an OS error carrying the system's numbers. */
  CHECK(kivo_load_plan(missing, "00", &text, &error) == KIVO_FAILED);
  CHECK(error != NULL && strcmp(kivo_error_kind(error), "OSError") == 0);
  /* errno 2 is ENOENT; on Windows the missing folder may show as file-not-found (2) or
     path-not-found (3). */
  CHECK(kivo_error_errno(error, &number) == 1 && number == 2);
#ifdef _WIN32
  CHECK(kivo_error_winerror(error, &code) == 1 && (code == 2 || code == 3));
#else
  /* Elsewhere the error carries no Windows code and the accessor reports 0. */
  CHECK(kivo_error_winerror(error, &code) == 0);
#endif
  kivo_free(error);
  EXPECT_FAILURE(kivo_load_plan(missing, NULL, &text, &error_), KIVO_INVALID_ARGUMENT, "ValidationError",
                 "digest is NULL");
  /* The empty part accepts any message; only the status and the OSError kind are checked. */
  EXPECT_FAILURE(kivo_start_helper(missing, &pid, &error_), KIVO_FAILED, "OSError", "");
  /* An empty path is refused as an argument before any OS call. */
  EXPECT_FAILURE(kivo_start_helper("", &pid, &error_), KIVO_INVALID_ARGUMENT, "ValidationError", "empty");
  EXPECT_FAILURE(kivo_cancel_prepared_update(missing, work, "2.10.0", &retired, &error_), KIVO_FAILED, "OSError",
                 "");
  EXPECT_FAILURE(kivo_cancel_prepared_update(missing, work, "\xc0\xaf", &retired, &error_), KIVO_INVALID_ARGUMENT,
                 "ValidationError", "not UTF-8");
  /* Failed calls must leave the output pointers untouched. */
  CHECK(text == NULL && retired == NULL);
  free(missing);
}

/* argv[0] serves as the executable path, as it is a file that surely exists. */
static void test_startup(const char* work, const char* executable) {
  char* answer = join(work, "probe.json");
  char* text = NULL;
  int updating = -1;
  /* The written answer carries only "2.02.4", without the trailing " build 17". */
  EXPECT_OK(kivo_answer_probe(answer, "2.02.4 build 17", &error_));
  text = read_file(answer);
  CHECK(strcmp(text, "{\"version\": \"2.02.4\", \"ready\": true}") == 0);
  free(text);
  text = NULL;
  /* A version of spaces alone is a refusal (KIVO_FAILED), not an argument error. */
  EXPECT_FAILURE(kivo_answer_probe(answer, "   ", &error_), KIVO_FAILED, "ValidationError", "");
  EXPECT_FAILURE(kivo_answer_probe(NULL, "2.02.4", &error_), KIVO_INVALID_ARGUMENT, "ValidationError", "NULL");

  EXPECT_OK(kivo_startup_ack("2.02.4", &error_));
  EXPECT_FAILURE(kivo_startup_ack("\xed\xa0\x80", &error_), KIVO_INVALID_ARGUMENT, "ValidationError", "UTF-8");

  EXPECT_OK(kivo_startup_notice(work, &text, &error_));
  /* An empty notice comes back as an allocated empty string, not NULL, and is freed with
     kivo_free. */
  CHECK(text != NULL && text[0] == '\0');
  kivo_free(text);
  text = NULL;
  EXPECT_FAILURE(kivo_startup_notice(work, NULL, &error_), KIVO_INVALID_ARGUMENT, "ValidationError", "NULL");

  EXPECT_OK(kivo_installation_is_updating(work, &updating, &error_));
  /* The freshly made WORK folder is not being updated. */
  CHECK(updating == 0);
  EXPECT_FAILURE(kivo_installation_is_updating(NULL, &updating, &error_), KIVO_INVALID_ARGUMENT, "ValidationError",
                 "NULL");

  /* A manifest with frozen false reports the "source" mode and echoes the given version. */
  EXPECT_OK(kivo_client_installation_info(executable, "{\"frozen\": false, \"version\": \"2.02.4\"}", &text,
                                          &error_));
  CHECK(text != NULL && strstr(text, "\"mode\": \"source\"") != NULL && strstr(text, "\"version\": \"2.02.4\""));
  kivo_free(text);
  text = NULL;
  /* frozen must be a boolean; the string "no" is an argument error naming the member. */
  EXPECT_FAILURE(kivo_client_installation_info(executable, "{\"frozen\": \"no\"}", &text, &error_),
                 KIVO_INVALID_ARGUMENT, "ValidationError", "frozen");
  free(answer);
}

static void test_cache_and_identity(const char* work) {
  char* archive = join(work, "KivoAssistant-2.10.0-pc-beta.zip");
  char* text = NULL;
  int recorded = -1;
  /* An archive that is not a download copy is not recorded. */
  EXPECT_OK(kivo_record_verified(archive, kRelease, 0, &recorded, &error_));
  CHECK(recorded == 0);
  /* newly_created is a flag: 0 and 1 pass, 5 is refused. */
  EXPECT_FAILURE(kivo_record_verified(archive, kRelease, 5, &recorded, &error_), KIVO_INVALID_ARGUMENT,
                 "ValidationError", "newly_created");
  EXPECT_FAILURE(kivo_record_verified(archive, "\"text\"", 1, &recorded, &error_), KIVO_INVALID_ARGUMENT,
                 "ValidationError", "JSON object");

  EXPECT_OK(kivo_runtime_identity(&text, &error_));
  CHECK(text != NULL && strstr(text, "\"version\"") != NULL && strstr(text, "\"frozen\"") != NULL);
  kivo_free(text);
  text = NULL;
  EXPECT_FAILURE(kivo_runtime_identity(NULL, &error_), KIVO_INVALID_ARGUMENT, "ValidationError", "NULL");

  EXPECT_OK(kivo_current_producer(&text, &error_));
  CHECK(text != NULL && strstr(text, "\"version\": \"2.02.4\"") != NULL);
  kivo_free(text);
  text = NULL;
  /* The "unbuilt-" build id and the unknown member are dropped, leaving only the version. */
  EXPECT_OK(kivo_normalize_producer("{\"version\": \"1.2.3\", \"build_id\": \"unbuilt-x\", \"x\": 1}", &text,
                                    &error_));
  CHECK(text != NULL && strcmp(text, "{\"version\": \"1.2.3\"}") == 0);
  kivo_free(text);
  text = NULL;
  /* A non-object is not an error: it normalizes to JSON null, written as "null". */
  EXPECT_OK(kivo_normalize_producer("[1]", &text, &error_));
  CHECK(text != NULL && strcmp(text, "null") == 0);
  kivo_free(text);
  /* Only text that does not parse is an error. */
  EXPECT_FAILURE(kivo_normalize_producer("{", &text, &error_), KIVO_INVALID_ARGUMENT, "ValidationError", "not JSON");
  EXPECT_FAILURE(kivo_current_producer(NULL, &error_), KIVO_INVALID_ARGUMENT, "ValidationError", "NULL");
  free(archive);
}

/* Needs the empty "runs" folder from WORK; nothing may have been published to it before this test. */
static void test_run_status(const char* work) {
  char* runs = join(work, "runs");
  char* text = NULL;
  int written = -1;
  kivo_status_channel* channel = NULL;
  /* Nothing published yet: a not-found OS error. */
  EXPECT_FAILURE(kivo_read_run_status(runs, &text, &error_), KIVO_FAILED, "OSError",
                 "\xe8\xbf\x98\xe6\xb2\xa1\xe6\x9c\x89");

  EXPECT_OK(kivo_status_channel_open(runs, &channel, &error_));
  CHECK(channel != NULL);
  EXPECT_OK(kivo_status_channel_publish(channel, "{\"message\": \"m\", \"heartbeat\": 1}", &written, &text,
                                        &error_));
  /* The first publish on a new channel is written and gets status_sequence 1. */
  CHECK(written == 1 && text != NULL && strstr(text, "\"status_sequence\": 1") != NULL);
  kivo_free(text);
  text = NULL;
  EXPECT_FAILURE(kivo_status_channel_publish(channel, "[]", &written, NULL, &error_), KIVO_INVALID_ARGUMENT,
                 "ValidationError", "JSON object");
  EXPECT_FAILURE(kivo_status_channel_publish(NULL, "{}", &written, NULL, &error_), KIVO_INVALID_ARGUMENT,
                 "ValidationError", "channel is NULL");
  EXPECT_OK(kivo_status_channel_finish(channel, "{\"message\": \"done\", \"heartbeat\": 2, \"terminal\": true}",
                                       &written, &error_));
  CHECK(written == 1);
  EXPECT_FAILURE(kivo_status_channel_finish(channel, NULL, &written, &error_), KIVO_INVALID_ARGUMENT,
                 "ValidationError", "NULL");
  EXPECT_FAILURE(kivo_status_channel_open(runs, NULL, &error_), KIVO_INVALID_ARGUMENT, "ValidationError", "NULL");
  /* The channel handle is released with the same kivo_free as texts and errors. */
  kivo_free(channel);

  /* After the channel is finished, a status carrying sequence 1 can be read back from the folder. */
  EXPECT_OK(kivo_read_run_status(runs, &text, &error_));
  CHECK(text != NULL && strstr(text, "\"status_sequence\": 1") != NULL);
  kivo_free(text);
  text = NULL;

  EXPECT_OK(kivo_runtime_data_dir(work, &text, &error_));
  /* The data folder is reported as a non-empty path. */
  CHECK(text != NULL && text[0] != '\0');
  kivo_free(text);
  EXPECT_FAILURE(kivo_runtime_data_dir(work, NULL, &error_), KIVO_INVALID_ARGUMENT, "ValidationError", "NULL");
  free(runs);
}

/* Exit code 2 means wrong usage, 1 means a check failed, and 0 means all passed. The tests share
   WORK: test_prepare_update needs WORK/app to be missing, and test_run_status needs runs still
   empty. */
int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: kivo_capi_test WORK\n");
    return 2;
  }
  test_version();
  test_errors_and_free();
  test_prepare_update(argv[1]);
  test_plan_calls(argv[1]);
  test_startup(argv[1], argv[0]);
  test_cache_and_identity(argv[1]);
  test_run_status(argv[1]);
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("kivo C interface: all checks passed\n");
  return 0;
}
