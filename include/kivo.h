/* kivo.h: the calls a main application makes into the kivo library (C99).
 *
 * Conventions shared by every call:
 *  - Text in and out is UTF-8, NUL-terminated. Paths are text too.
 *  - Records go in and out as JSON text (UTF-8, one value).
 *  - Every call returns a kivo_status. KIVO_OK means success; anything else means failure, and
 *    when the caller passed a non-NULL `error`, *error then receives an error object describing
 *    it (NULL only when even that could not be allocated: KIVO_OUT_OF_MEMORY). On success *error
 *    is set to NULL.
 *  - Out-parameters are written only on success. Text and objects handed out by the library
 *    (char* results, kivo_error, kivo_status_channel) are released with kivo_free(), and with
 *    nothing else.
 *  - A wrong argument (a NULL pointer where a value is required, text that is not UTF-8, JSON of
 *    the wrong shape) fails with KIVO_INVALID_ARGUMENT and an error of kind "ValidationError";
 *    it never crashes the caller. No C++ exception ever leaves the library.
 *  - Calls are synchronous. They may be made from any thread, but a kivo_status_channel serves
 *    one thread at a time.
 */
#ifndef KIVO_H
#define KIVO_H

#include <stddef.h>
#include <stdint.h>

/* The version of this interface. A minor version only adds calls; a patch changes no call; a new
 * major version is the only one that may remove or change a call. kivo_version() tells which
 * library was actually loaded, so a main application can refuse one older than this header. */
#define KIVO_VERSION_MAJOR 1
#define KIVO_VERSION_MINOR 1
#define KIVO_VERSION_PATCH 0
/* One number per version, ordered as versions are: major * 1000000 + minor * 1000 + patch. */
#define KIVO_MAKE_VERSION(major, minor, patch) \
  ((uint32_t)(major) * 1000000u + (uint32_t)(minor) * 1000u + (uint32_t)(patch))
#define KIVO_VERSION KIVO_MAKE_VERSION(KIVO_VERSION_MAJOR, KIVO_VERSION_MINOR, KIVO_VERSION_PATCH)
/* 1 when a library reporting `library_version` serves a program built with this header: the same
 * major version and nothing older. */
#define KIVO_VERSION_SERVES(library_version) \
  ((library_version) / 1000000u == KIVO_VERSION_MAJOR && (library_version) >= KIVO_VERSION)

#if defined(KIVO_STATIC)
#define KIVO_API
#elif defined(_WIN32)
#if defined(KIVO_BUILDING_LIBRARY)
#define KIVO_API __declspec(dllexport)
#else
#define KIVO_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define KIVO_API __attribute__((visibility("default")))
#else
#define KIVO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum kivo_status {
  KIVO_OK = 0,
  /* The operation ran and failed; the error object says why (a refusal's message is meant for
   * the user). */
  KIVO_FAILED = 1,
  /* The call's own arguments were unusable; nothing was done. */
  KIVO_INVALID_ARGUMENT = 2,
  /* Memory ran out; no error object could be made. */
  KIVO_OUT_OF_MEMORY = 3
} kivo_status;

/* The version of the loaded library, as KIVO_MAKE_VERSION forms it. Cannot fail. */
KIVO_API uint32_t kivo_version(void);

/* ---- Errors ------------------------------------------------------------------------------- */

typedef struct kivo_error kivo_error;

/* The error's kind name: "ValidationError", "MalformedRecord", "OSError", "TimeoutError",
 * "RuntimeError", ... Never NULL for a non-NULL error. */
KIVO_API const char* kivo_error_kind(const kivo_error* error);
/* The error's message (UTF-8). A refusal carries the text meant for the user. */
KIVO_API const char* kivo_error_message(const kivo_error* error);
/* 1 and *code set when the error carries a Windows error code, else 0. */
KIVO_API int kivo_error_winerror(const kivo_error* error, uint32_t* code);
/* 1 and *number set when the error carries a C-runtime error number, else 0. */
KIVO_API int kivo_error_errno(const kivo_error* error, int* number);

/* Releases text, an error object or a status channel handed out by this library. NULL is
 * ignored. */
KIVO_API void kivo_free(void* pointer);

/* ---- Update preparation and hand-over ----------------------------------------------------- */

/* Prepares an in-app update: checks versions and the installation, refuses while an unfinished
 * transaction exists, stages the release `archive` (whose descriptor `release_json`, an object
 * {version, size, sha256, filename}, the caller has verified) in a fresh work directory beside
 * `installation`, and writes its plan. `executable` is the running program's path and
 * `current_version` its version. `options_json` may be NULL or an object whose optional member
 * "wait_owner_handoff" (a JSON boolean) asks the updater to wait for this process to exit by
 * itself. The calling process becomes the plan's owner. *plan_path receives the new plan.json. */
KIVO_API kivo_status kivo_prepare_update(const char* archive, const char* release_json, const char* installation,
                                         const char* executable, const char* current_version,
                                         const char* options_json, char** plan_path, kivo_error** error);

/* Loads the plan at `plan_path` and checks it against `digest` (64 lowercase hex digits) and
 * every rule of a plan; *plan_json receives the plan. Changes nothing. */
KIVO_API kivo_status kivo_load_plan(const char* plan_path, const char* digest, char** plan_json, kivo_error** error);

/* Starts the updater on a prepared plan and returns at once; *pid (may be NULL) receives the
 * updater's process id. The caller should then exit: the updater waits for the plan's owner. */
KIVO_API kivo_status kivo_start_helper(const char* plan_path, uint32_t* pid, kivo_error** error);

/* Retires an automatic plan (prepared with "wait_owner_handoff") that this process prepared and
 * no longer wants to hand over; *retired_path (may be NULL) receives the retired plan's path. */
KIVO_API kivo_status kivo_cancel_prepared_update(const char* plan_path, const char* installation,
                                                 const char* version, char** retired_path, kivo_error** error);

/* ---- Start-up ----------------------------------------------------------------------------- */

/* Writes the probe answer {"version": first word of `version`, "ready": true} to `answer_path`,
 * the path given after "--update-probe" on the command line. The program then exits with 0. */
KIVO_API kivo_status kivo_answer_probe(const char* answer_path, const char* version, kivo_error** error);

/* Acknowledges this process's start to an updater that is waiting for it. Call once the user
 * interface is open, with the running version text. Does nothing when no updater waits; its
 * own failures are ignored (the status is KIVO_OK unless an argument is wrong). */
KIVO_API kivo_status kivo_startup_ack(const char* version, kivo_error** error);

/* *notice receives "" or the text to show the user about an unfinished update of
 * `installation`. */
KIVO_API kivo_status kivo_startup_notice(const char* installation, char** notice, kivo_error** error);

/* *updating receives 1 while an updater, recovery or uninstaller is changing `installation`,
 * else 0. Takes nothing. */
KIVO_API kivo_status kivo_installation_is_updating(const char* installation, int* updating, kivo_error** error);

/* *overview_json receives the installation overview of the running program `executable`.
 * `options_json` may be NULL or an object with the optional members "frozen" (boolean, default
 * true), "version" and "build_id" (text, default ""). */
KIVO_API kivo_status kivo_client_installation_info(const char* executable, const char* options_json,
                                                   char** overview_json, kivo_error** error);

/* ---- Download cache and identity ---------------------------------------------------------- */

/* Records a downloaded archive that matched its verified release descriptor `release_json` as a
 * download copy (`newly_created` 1 for a fresh download, 0 to re-verify an existing copy).
 * *recorded receives 1 when the record was written, 0 when not. */
KIVO_API kivo_status kivo_record_verified(const char* archive, const char* release_json, int newly_created,
                                          int* recorded, kivo_error** error);

/* ---- Release feed and download ------------------------------------------------------------ */

/* Checks the signed release feed at `feed` (an http or https URL of the feed folder, or the
 * folder's path) with `public_key` (the text of the public key file the application was built
 * with): the feed's signature and expiry, then the descriptor signature of its newest release
 * newer than `current_version`. *release_json receives NULL when the feed offers nothing newer (an
 * older or equal version is never offered), else the offered release {version, archive,
 * archive_name, size, sha256, descriptor_name, descriptor, notes, published, feed_sequence}.
 * `options_json` may be NULL or {"state_file": path}, a small record of the newest feed accepted,
 * with which a feed replayed from the past is refused. A feed that fails a check fails the call
 * with a ValidationError. */
KIVO_API kivo_status kivo_check_update(const char* feed, const char* public_key, const char* current_version,
                                       const char* options_json, char** release_json, kivo_error** error);

/* Progress of a download: bytes of the archive in place so far and its size. Returning 0
 * cancels the download; its partial file stays for the next call to continue. */
typedef int (*kivo_progress_fn)(uint64_t done, uint64_t total, void* context);

/* Downloads the release `release_json` (as kivo_check_update gave it) into the download cache
 * directory `cache_directory`: a copy already there that still matches is used as it is, a partial
 * download is continued where the server's validator allows, the bytes are checked against the
 * signed descriptor, and the copy is renamed into place and recorded only once they match.
 * `progress` (may be NULL) is called on this thread with `context`. *result_json receives
 * {archive, descriptor, version, reused, received}: `archive` and `descriptor` go to
 * kivo_prepare_update as they are. A cancelled download fails with the kind "DownloadCancelled";
 * another process downloading the same release into the same directory fails at once. */
KIVO_API kivo_status kivo_download_release(const char* release_json, const char* cache_directory,
                                           kivo_progress_fn progress, void* context, char** result_json,
                                           kivo_error** error);

/* *identity_json receives the runtime identity of this build. */
KIVO_API kivo_status kivo_runtime_identity(char** identity_json, kivo_error** error);

/* *producer_json receives the producer identity of this build (possibly an empty object). */
KIVO_API kivo_status kivo_current_producer(char** producer_json, kivo_error** error);

/* *producer_json receives the producer identity formed from the JSON value `value_json` (its
 * valid "version", "build_id" and "source_fingerprint"), or "null" when it has none. */
KIVO_API kivo_status kivo_normalize_producer(const char* value_json, char** producer_json, kivo_error** error);

/* ---- Run-status files --------------------------------------------------------------------- */

typedef struct kivo_status_channel kivo_status_channel;

/* Opens a publisher of one run's status in `directory`; release it with kivo_free(). */
KIVO_API kivo_status kivo_status_channel_open(const char* directory, kivo_status_channel** channel,
                                              kivo_error** error);

/* Numbers and writes the run-status record `record_json` (an object with "message" and
 * "heartbeat"). *written receives 1 when a slot took it, 0 when not; *numbered_json (may be
 * NULL) the record as numbered. Fails with the stall error when writes keep failing. */
KIVO_API kivo_status kivo_status_channel_publish(kivo_status_channel* channel, const char* record_json,
                                                 int* written, char** numbered_json, kivo_error** error);

/* Writes the run's final summary `record_json`; *written receives 1 or 0. */
KIVO_API kivo_status kivo_status_channel_finish(kivo_status_channel* channel, const char* record_json,
                                                int* written, kivo_error** error);

/* *record_json receives the newest valid run-status record in `directory`. */
KIVO_API kivo_status kivo_read_run_status(const char* directory, char** record_json, kivo_error** error);

/* *directory receives a writable directory for run records of the installation `installation`. */
KIVO_API kivo_status kivo_runtime_data_dir(const char* installation, char** directory, kivo_error** error);

#ifdef __cplusplus
}
#endif

#endif /* KIVO_H */
