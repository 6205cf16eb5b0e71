/* A main application in C99 that uses the kivo library the way every main application must:
 *
 *   kivo_example_c --update-probe PATH   the updater's probe run: answer and exit 0, no window
 *   kivo_example_c --update-from ARCHIVE DESCRIPTOR
 *                                        update this installation to a release whose archive and
 *                                        verified descriptor (a JSON file) are given, then exit so
 *                                        that the updater can replace this program
 *   kivo_example_c                       a normal start: refuse an older library, open the
 *                                        "window", acknowledge the start, show the start-up notice
 *
 * An update found on a release feed ends in the same two calls as --update-from: the feed's
 * checked descriptor and downloaded archive are what update_from() takes. */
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

static char* read_text(const char* path) {
  FILE* file = fopen(path, "rb");
  char* text;
  size_t size;
  if (file == NULL) return NULL;
  text = (char*)calloc(65537, 1);
  size = text ? fread(text, 1, 65536, file) : 0;
  fclose(file);
  if (text != NULL) text[size] = '\0';
  return text;
}

static int update_from(const char* archive, const char* descriptor_path) {
  kivo_error* error = NULL;
  char* plan = NULL;
  uint32_t pid = 0;
  char* executable = own_executable();
  char* descriptor = read_text(descriptor_path);
  /* The installation is the folder this program runs from. */
  char* installation = executable ? folder_of(executable) : NULL;
  int code = 0;
  if (installation == NULL || descriptor == NULL) {
    fprintf(stderr, "cannot read %s\n", installation == NULL ? "this program's path" : descriptor_path);
    code = 1;
  } else if (kivo_prepare_update(archive, descriptor, installation, executable, kVersion, NULL, &plan, &error) !=
             KIVO_OK) {
    code = report("kivo_prepare_update", error);
  } else if (kivo_start_helper(plan, &pid, &error) != KIVO_OK) {
    code = report("kivo_start_helper", error);
  } else {
    /* The updater waits for this process to exit before it changes anything. */
    printf("updating: plan %s, updater %lu\n", plan, (unsigned long)pid);
  }
  kivo_free(plan);
  free(installation);
  free(descriptor);
  free(executable);
  return code;
}

int main(int argc, char** argv) {
  kivo_error* error = NULL;
  char* notice = NULL;
  uint32_t library = kivo_version();

  if (argc == 3 && strcmp(argv[1], "--update-probe") == 0) {
    return kivo_answer_probe(argv[2], kVersion, &error) == KIVO_OK ? 0 : report("kivo_answer_probe", error);
  }
  if (!KIVO_VERSION_SERVES(library)) {
    fprintf(stderr, "the kivo library %lu is older than this program's kivo.h %lu\n", (unsigned long)library,
            (unsigned long)KIVO_VERSION);
    return 1;
  }
  if (argc == 4 && strcmp(argv[1], "--update-from") == 0) return update_from(argv[2], argv[3]);
  if (argc != 1) {
    fprintf(stderr, "usage: %s [--update-probe PATH | --update-from ARCHIVE DESCRIPTOR]\n", argv[0]);
    return 2;
  }

  /* Here the real application opens its window; then it acknowledges its start, which an updater
   * that started it waits for before it commits the update. */
  printf("kivo example (C) %s started with library %lu\n", kVersion, (unsigned long)library);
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
    return code;
  }
}
