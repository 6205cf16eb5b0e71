/* A main application in C99 that uses the kivo library the way every main application must:
 *
 *   kivo_example_c --update-probe PATH   the updater's probe run: answer and exit 0, no window
 *   kivo_example_c --update-from-feed FEED
 *                                        update this installation from the signed release feed
 *                                        FEED (an http(s) URL of the feed folder, or its path),
 *                                        checked with the public key the release carries in
 *                                        _internal/assets/release-public.hex: check, download
 *                                        with progress, prepare, start the updater, exit
 *   kivo_example_c --update-from ARCHIVE DESCRIPTOR
 *                                        the same with a release whose archive and verified
 *                                        descriptor (a JSON file) are given
 *   kivo_example_c                       a normal start: refuse an older library, open the
 *                                        "window", acknowledge the start, show the start-up notice
 */
#ifndef _WIN32
#define _POSIX_C_SOURCE 200809L /* readlink() in strict C99 */
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "kivo.h"

#ifndef KIVO_EXAMPLE_VERSION
#define KIVO_EXAMPLE_VERSION "1.0.0"
#endif
static const char* const kVersion = KIVO_EXAMPLE_VERSION;

/* Prints a failed call's error and releases it; returns the exit code for a failure. */
static int report(const char* call, kivo_error* error) {
  fprintf(stderr, "%s failed: %s: %s\n", call, error ? kivo_error_kind(error) : "OutOfMemory",
          error ? kivo_error_message(error) : "");
  kivo_free(error);
  return 1;
}

/* This program's own path as UTF-8 (the library takes paths as UTF-8 text), or NULL. */
static char* own_executable(void) {
#ifdef _WIN32
  wchar_t wide[32768];
  DWORD length = GetModuleFileNameW(NULL, wide, 32768);
  int size;
  char* path;
  if (length == 0 || length >= 32768) return NULL;
  size = WideCharToMultiByte(CP_UTF8, 0, wide, (int)length + 1, NULL, 0, NULL, NULL);
  path = (char*)malloc((size_t)size);
  if (path != NULL && WideCharToMultiByte(CP_UTF8, 0, wide, (int)length + 1, path, size, NULL, NULL) == 0) {
    free(path);
    return NULL;
  }
  return path;
#else
  char* path = (char*)malloc(4097);
  ssize_t length = path ? readlink("/proc/self/exe", path, 4096) : -1;
  if (length <= 0) {
    free(path);
    return NULL;
  }
  path[length] = '\0';
  return path;
#endif
}

/* A copy of the folder that holds `path`. */
static char* folder_of(const char* path) {
  char* folder = (char*)malloc(strlen(path) + 1);
  char* slash;
  if (folder == NULL) return NULL;
  strcpy(folder, path);
  slash = strrchr(folder, '/');
#ifdef _WIN32
  if (strrchr(folder, '\\') > slash) slash = strrchr(folder, '\\');
#endif
  if (slash != NULL) *slash = '\0';
  return folder;
}

/* fopen() for a UTF-8 path: Windows reads a narrow path in the system's code page. */
static FILE* open_read(const char* path) {
#ifdef _WIN32
  wchar_t wide[32768];
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, 32768) == 0) return NULL;
  return _wfopen(wide, L"rb");
#else
  return fopen(path, "rb");
#endif
}

static char* read_text(const char* path) {
  FILE* file = open_read(path);
  char* text;
  size_t size;
  if (file == NULL) return NULL;
  text = (char*)calloc(65537, 1);
  size = text ? fread(text, 1, 65536, file) : 0;
  fclose(file);
  if (text != NULL) text[size] = '\0';
  return text;
}

/* ---- Just enough JSON for the library's result records ---------------------------------------- */
/* A real program reads them with the JSON library it already has. */

static const char* skip_space(const char* p) {
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
  return p;
}

/* Reads the JSON text whose opening quote is at `p` and returns the position after its closing
 * quote, or NULL when it is malformed. With `out`, *out receives the text unescaped (malloc'd). */
static const char* read_json_text(const char* p, char** out) {
  char* text = out ? (char*)malloc(strlen(p) + 1) : NULL;
  size_t n = 0;
  if (*p != '"' || (out && text == NULL)) goto bad;
  for (++p; *p != '"'; ++p) {
    unsigned long c = (unsigned char)*p;
    if (c < 0x20) goto bad;
    if (c == '\\') {
      const char* escapes = "\"\"\\\\//b\bf\fn\nr\rt\t";
      const char* e;
      c = (unsigned char)*++p;
      for (e = escapes; *e != '\0' && (unsigned char)*e != c; e += 2) {
      }
      if (*e != '\0') {
        c = (unsigned char)e[1];
      } else if (c == 'u') {
        /* The library writes every other character as itself, so a \u escape is one of the BMP. */
        char hex[5] = {0};
        char* end;
        strncpy(hex, p + 1, 4);
        c = strtoul(hex, &end, 16);
        if (end != hex + 4) goto bad;
        p += 4;
        if (text && c >= 0x80) {
          if (c >= 0x800) {
            text[n++] = (char)(0xE0 | (c >> 12));
            text[n++] = (char)(0x80 | ((c >> 6) & 0x3F));
          } else {
            text[n++] = (char)(0xC0 | (c >> 6));
          }
          c = 0x80 | (c & 0x3F);
        }
      } else {
        goto bad;
      }
    }
    if (text) text[n++] = (char)c;
  }
  if (text) {
    text[n] = '\0';
    *out = text;
  }
  return p + 1;
bad:
  free(text);
  return NULL;
}

/* The text member `name` of the JSON object `json`, unescaped (malloc'd), or NULL. */
static char* json_text_member(const char* json, const char* name) {
  const char* p = skip_space(json);
  if (*p++ != '{') return NULL;
  for (;;) {
    char* key = NULL;
    char* value = NULL;
    int found;
    p = read_json_text(skip_space(p), &key);
    if (p == NULL) return NULL;
    found = strcmp(key, name) == 0;
    free(key);
    p = skip_space(p);
    if (*p++ != ':') return NULL;
    p = skip_space(p);
    if (*p == '"') {
      p = read_json_text(p, found ? &value : NULL);
      if (found || p == NULL) return value;
    } else if (found) {
      return NULL;
    } else {
      /* A number, true, false or null: the records this reads carry no nested values. */
      while (*p != '\0' && *p != ',' && *p != '}') ++p;
    }
    p = skip_space(p);
    if (*p++ != ',') return NULL;
  }
}

/* ---- Updating ------------------------------------------------------------------------------------ */

/* Prepares the update of the installation this program runs from to the release `archive` whose
 * verified descriptor is `descriptor`, and starts the updater; the caller then exits. */
static int hand_over(const char* executable, const char* installation, const char* archive,
                     const char* descriptor) {
  kivo_error* error = NULL;
  char* plan = NULL;
  uint32_t pid = 0;
  int code = 0;
  if (kivo_prepare_update(archive, descriptor, installation, executable, kVersion, NULL, &plan, &error) != KIVO_OK) {
    code = report("kivo_prepare_update", error);
  } else if (kivo_start_helper(plan, &pid, &error) != KIVO_OK) {
    code = report("kivo_start_helper", error);
  } else {
    /* The updater waits for this process to exit before it changes anything. */
    printf("updating: plan %s, updater %lu\n", plan, (unsigned long)pid);
  }
  kivo_free(plan);
  return code;
}

static int update_from(const char* archive, const char* descriptor_path) {
  char* executable = own_executable();
  char* descriptor = read_text(descriptor_path);
  /* The installation is the folder this program runs from. */
  char* installation = executable ? folder_of(executable) : NULL;
  int code;
  if (installation == NULL || descriptor == NULL) {
    fprintf(stderr, "cannot read %s\n", installation == NULL ? "this program's path" : descriptor_path);
    code = 1;
  } else {
    code = hand_over(executable, installation, archive, descriptor);
  }
  free(installation);
  free(descriptor);
  free(executable);
  return code;
}

/* The download cache lies outside the installation, which an update moves aside: in the shared
 * data folder of the user's local application data. */
static char* cache_directory(void) {
  const char* base = getenv("LOCALAPPDATA");
  const char* leaf = "/KivoFishing/download-cache";
  char* cache;
  if (base == NULL || base[0] == '\0') {
    base = getenv("TMPDIR");
    if (base == NULL || base[0] == '\0') base = "/tmp";
    leaf = "/KivoFishing-download-cache";
  }
  cache = (char*)malloc(strlen(base) + strlen(leaf) + 1);
  if (cache != NULL) {
    strcpy(cache, base);
    strcat(cache, leaf);
  }
  return cache;
}

/* Shows the download's progress in steps of ten percent; returning 0 would cancel it. */
static int show_progress(uint64_t done, uint64_t total, void* context) {
  int* shown = (int*)context;
  int percent = total ? (int)(done * 100 / total) : 100;
  if (percent / 10 != *shown / 10) {
    *shown = percent;
    fprintf(stderr, "download %d %%\n", percent);
  }
  return 1;
}

static int update_from_feed(const char* feed) {
  kivo_error* error = NULL;
  char* executable = own_executable();
  char* installation = executable ? folder_of(executable) : NULL;
  char* key_path = NULL;
  char* key = NULL;
  char* release = NULL;
  char* cache = cache_directory();
  char* result = NULL;
  char* archive = NULL;
  char* descriptor = NULL;
  int shown = -1;
  int code = 1;
  static const char key_name[] = "/_internal/assets/release-public.hex";
  if (installation != NULL && (key_path = (char*)malloc(strlen(installation) + sizeof key_name)) != NULL) {
    strcpy(key_path, installation);
    strcat(key_path, key_name);
    key = read_text(key_path);
  }
  if (key == NULL || cache == NULL) {
    /* A program run from its build folder has no release around it. */
    fprintf(stderr, "cannot read %s\n", key_path ? key_path : "this program's path");
  } else if (kivo_check_update(feed, key, kVersion, NULL, &release, &error) != KIVO_OK) {
    report("kivo_check_update", error);
  } else if (release == NULL) {
    printf("no update\n");
    code = 0;
  } else if (kivo_download_release(release, cache, show_progress, &shown, &result, &error) != KIVO_OK) {
    report("kivo_download_release", error);
  } else if ((archive = json_text_member(result, "archive")) == NULL ||
             (descriptor = json_text_member(result, "descriptor")) == NULL) {
    fprintf(stderr, "unexpected download result: %s\n", result);
  } else {
    printf("downloaded %s\n", archive);
    code = hand_over(executable, installation, archive, descriptor);
  }
  free(descriptor);
  free(archive);
  kivo_free(result);
  free(cache);
  kivo_free(release);
  free(key);
  free(key_path);
  free(installation);
  free(executable);
  return code;
}

#ifdef _WIN32
/* A release keeps kivo.dll in _internal/, where the loader does not look for a program's imports.
 * The program is linked to load the library on its first call (kivo::kivo_delayed), and a library
 * loaded here by its full path is the one that call then uses; run from its build folder, the
 * program finds the copy beside it instead. */
static void load_library_of_release(void) {
  static const wchar_t name[] = L"_internal\\kivo.dll";
  wchar_t path[32768];
  DWORD length = GetModuleFileNameW(NULL, path, 32768);
  wchar_t* slash = length > 0 && length < 32768 ? wcsrchr(path, L'\\') : NULL;
  if (slash == NULL || (size_t)(slash + 1 - path) + sizeof name / sizeof name[0] > 32768) return;
  wcscpy(slash + 1, name);
  LoadLibraryW(path);
}
#endif

static void stay_open(unsigned seconds) {
#ifdef _WIN32
  Sleep(seconds * 1000u);
#else
  sleep(seconds);
#endif
}

int main(int argc, char** argv) {
  kivo_error* error = NULL;
  char* notice = NULL;
  int awaited;
  uint32_t library;
#ifdef _WIN32
  load_library_of_release();
#endif
  library = kivo_version();

  if (argc == 3 && strcmp(argv[1], "--update-probe") == 0) {
    return kivo_answer_probe(argv[2], kVersion, &error) == KIVO_OK ? 0 : report("kivo_answer_probe", error);
  }
  if (!KIVO_VERSION_SERVES(library)) {
    fprintf(stderr, "the kivo library %lu is older than this program's kivo.h %lu\n", (unsigned long)library,
            (unsigned long)KIVO_VERSION);
    return 1;
  }
  if (argc == 3 && strcmp(argv[1], "--update-from-feed") == 0) return update_from_feed(argv[2]);
  if (argc == 4 && strcmp(argv[1], "--update-from") == 0) return update_from(argv[2], argv[3]);
  if (argc != 1) {
    fprintf(stderr, "usage: %s [--update-probe PATH | --update-from-feed FEED | --update-from ARCHIVE DESCRIPTOR]\n",
            argv[0]);
    return 2;
  }

  /* Here the real application opens its window; then it acknowledges its start, which an updater
   * that started it waits for before it commits the update. */
  printf("kivo example (C) %s started with library %lu\n", kVersion, (unsigned long)library);
  fflush(stdout);
  awaited = getenv("KIVO_UPDATE_ACK") != NULL;
  if (kivo_startup_ack(kVersion, &error) != KIVO_OK) return report("kivo_startup_ack", error);
  {
    /* What the user should know about an unfinished or failed update of this installation. */
    char* executable = own_executable();
    char* installation = executable ? folder_of(executable) : NULL;
    int code = 0;
    if (installation != NULL && kivo_startup_notice(installation, &notice, &error) != KIVO_OK) {
      code = report("kivo_startup_notice", error);
    } else if (notice != NULL && notice[0] != '\0') {
      printf("notice: %s\n", notice);
    }
    kivo_free(notice);
    free(installation);
    free(executable);
    /* The updater takes the acknowledgement only from a process that still runs when it reads it,
     * as a real application does with its window open; this one has no window, so it stays a
     * moment for an updater that waits. */
    if (awaited) stay_open(2);
    return code;
  }
}
