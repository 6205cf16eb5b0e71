// What every record-reader target shares: a scratch directory on a memory file system, the
// placeholders that keep a corpus independent of where it runs, the seed-writing mode, and the
// rule that a reader answers bad input with its own error kinds only.
//
// Seeds: with KIVO_FUZZ_SEEDS=DIR set, a target writes its seeds into DIR (made by the code's own
// writers where there is one) and exits instead of fuzzing. In a seed, the scratch directory's
// text is written as "@ROOT@"; before an input reaches the reader every "@ROOT@" becomes the
// scratch directory of this run, so paths inside records can name the fixture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/errors.h"

namespace kivo::fuzz {

namespace fs = std::filesystem;

// A fixed preparation time for plans, and the clock readers are given: ten seconds later.
inline constexpr double kCreated = 1800000000.0;
inline double fuzz_clock() { return kCreated + 10; }

// This run's scratch directory, "kivo-fuzz-<name>-<pid>" under KIVO_FUZZ_TMP, else /dev/shm when
// it exists, else the temporary directory. Made empty on the first call, removed at exit.
const fs::path& scratch(std::string_view name);

// `input` with every "@ROOT@" replaced by the scratch directory's text and every further
// {placeholder, value} pair applied.
std::string expand(std::string_view input, const std::vector<std::pair<std::string, std::string>>& more = {});

// The seed directory when the target runs in seed-writing mode.
std::optional<fs::path> seed_directory();
// Writes `bytes` as seed `name`, with the scratch directory's text turned back into "@ROOT@" and
// every further {value, placeholder} pair applied.
void seed(const std::string& name, std::string bytes, const std::vector<std::pair<std::string, std::string>>& more = {});

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, std::string_view bytes);

// Reports an exception the reader must not raise, and aborts so that libFuzzer keeps the input.
[[noreturn]] void finding(const char* what, const char* type);

// With KIVO_FUZZ_EXPLAIN set, prints how a reader answered an input (to check that seeds pass).
void explain(const char* answer);

// Runs `reader`; an exception of one of `Allowed` is the reader's answer to bad input, anything
// else is a finding.
template <class... Allowed, class Reader>
void only(Reader&& reader) {
  try {
    reader();
    explain("accepted");
  } catch (const std::exception& error) {
    if ((... || (dynamic_cast<const Allowed*>(&error) != nullptr))) {
      explain(error.what());
      return;
    }
    finding(error.what(), typeid(error).name());
  } catch (...) {
    finding("not a std::exception", "unknown");
  }
}

// Aborts with `what` unless `condition` holds: a property of an accepted record.
inline void check(bool condition, const char* what) {
  if (!condition) finding(what, "broken property");
}

}  // namespace kivo::fuzz
