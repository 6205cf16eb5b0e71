// The release that a setup program carries inside itself.
//
// A setup program is the setup executable with the release archive and its descriptor appended,
// then a trailer that records their sizes and one SHA-256 over everything appended. The program
// checks that digest before it uses a byte of what it carries, so a file damaged in transit is
// refused before anything is written. The file keeps a length that is a multiple of 8 and the
// trailer is found below a code signature appended after it, so a code-signing tool can sign the
// finished program without moving or breaking what it carries (the signature then covers it too).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kivo::setup_install {

namespace fs = std::filesystem;

inline constexpr std::string_view SETUP_PAYLOAD_MAGIC = "KivoSetupRelease";  // 16 bytes
inline constexpr std::uint32_t SETUP_PAYLOAD_FORMAT = 1;
inline constexpr std::size_t SETUP_TRAILER_BYTES = 80;
// A descriptor is a few hundred bytes; a larger one is no descriptor.
inline constexpr std::uint64_t MAX_SETUP_DESCRIPTOR_BYTES = 1 << 20;

inline constexpr std::string_view kSetupDamaged =
    "安装程序文件已损坏（校验不一致），没有安装或更改任何内容。请重新下载安装程序。";
inline constexpr std::string_view kSetupIncomplete =
    "安装程序不完整，找不到要安装的版本，没有安装或更改任何内容。请重新下载安装程序。";

// Where the carried release lies in a setup program whose digest was checked, and the
// descriptor's bytes as they were checked.
struct SetupPayload {
  std::uint64_t archive_offset = 0;
  std::uint64_t archive_size = 0;
  std::string descriptor;
};

// Writes the setup program `out`: the executable `stub`, then the archive and the descriptor file,
// checked against each other first (the descriptor must be JSON naming a version, the archive's
// size and SHA-256 those it names). Refuses a stub that already carries a release. The file is
// written beside `out` and renamed into place, so a failure leaves no half program. Raises
// ValidationError for a refusal and OsError for a file that cannot be read or written.
void write_setup_program(const fs::path& stub, const fs::path& archive, const fs::path& descriptor, const fs::path& out);

// Finds and checks the release that the setup program `program` carries, reading only.
// `progress` is told the bytes checked so far and in all. Raises ValidationError kSetupIncomplete
// when there is no trailer, and kSetupDamaged when the trailer does not fit the file or the digest
// differs; OsError when the file cannot be read.
SetupPayload read_setup_payload(const fs::path& program,
                                const std::function<void(std::uint64_t, std::uint64_t)>& progress = nullptr);

// Copies the checked archive out of `program` into the new file `to`. The copy is checked again
// against the descriptor by the preparation, which extracts it.
void copy_setup_archive(const fs::path& program, const SetupPayload& payload, const fs::path& to);

namespace detail {
// The end of the appended data: the file's length, or where a code signature appended after it
// begins (the certificate table of a PE file's security directory).
std::uint64_t payload_end(const fs::path& program);
}  // namespace detail

}  // namespace kivo::setup_install
