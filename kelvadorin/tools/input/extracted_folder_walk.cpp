/*
 * Walks an extracted folder through descriptors: each folder is opened from its parent's
 * descriptor, and each name is looked at with fstatat without following links. Names are sorted
 * into the root manifest, records at <label>/<XXXXXXXX>.bin, pictures and temporaries left alone,
 * and other names reported as skipped. Links, non-regular records and two names for one record
 * fail. Each WalkedFile keeps its folder, name, device, inode and size, so map_walked_file and
 * read_walked_file can reopen it by name and refuse it if it changed after the walk.
 */
#include "kelvadorin/tools/input/extracted_folder_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "kelvadorin/dat/internal/propagate.hpp"
#include "kelvadorin/dat/resource_namespace.hpp"
#include "kelvadorin/tools/input/extraction_manifest.hpp"
#include "kelvadorin/tools/id_text.hpp"

namespace kdr {

namespace {

namespace fs = std::filesystem;
using FolderPtr = std::shared_ptr<const Folder>;

// The largest read of read_walked_file is 1 MiB; a smaller file gets a buffer of its own size.
constexpr size_t kPiece = 1 << 20;

ToolError refused(const fs::path& path, std::string_view why) {
  return ToolError::validation(fmt::format("refusing to read {}: {}", path.string(), why));
}

// The error's message is rewritten as "<what> <path>: <description>".
ToolError io_failure(std::string_view what, const fs::path& path, IoError e) {
  e.message = fmt::format("{} {}: {}", what, path.string(), e.description());
  return ToolError(std::move(e));
}

ToolError os_failure(std::string_view what, const fs::path& path, int code) {
  return io_failure(what, path, IoError::from_errno(code));
}

// Device and inode together identify a file; later opens compare them with what the walk saw.
Folder::Id id_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// The file id of "XXXXXXXX.bin", in either case.
std::optional<uint32_t> record_id(std::string_view name) {
  // Twelve characters, eight hex digits then .bin. Both 0E00000E.bin and 0e00000e.bin give
  // 0x0E00000E, and eight digits always fit the 32-bit result.
  if (name.size() != 12 || !name.ends_with(".bin")) return std::nullopt;
  if (!std::all_of(name.begin(), name.begin() + 8, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  return static_cast<uint32_t>(std::stoul(std::string(name.substr(0, 8)), nullptr, 16));
}

// "XXXXXXXX.png", what kdr extract --images writes beside a texture.
bool is_picture_name(std::string_view name) {
  return name.size() == 12 && name.ends_with(".png") &&
         std::all_of(name.begin(), name.begin() + 8, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The names in a folder, sorted so the walk is the same on every file system.
ToolResult<std::vector<std::string>> names_in(const Folder& folder) {
  // A new descriptor is opened on "." because closedir closes the one fdopendir took, while the
  // folder's own descriptor must stay open.
  const int fd = ::openat(folder.descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_failure("cannot list folder", folder.shown(), errno));
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    // errno is kept before close, which may overwrite it.
    const int code = errno;
    ::close(fd);
    return std::unexpected(os_failure("cannot list folder", folder.shown(), code));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on error; clearing errno before each call is what
  // tells the two apart.
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int code = errno;
  ::closedir(listing);
  if (code != 0) return std::unexpected(os_failure("cannot list folder", folder.shown(), code));
  // Byte order of names, so records, skips and errors come out the same on every file system.
  std::sort(names.begin(), names.end());
  return names;
}

// Gathers one FolderWalk across the recursive visits; `files` opens the subfolders.
struct Walker {
  FileSystem& files;
  FolderWalk walk;

  // `label` is the path of `folder` below the root, empty at the root itself.
  ToolResult<void> visit(const FolderPtr& folder, const std::string& label) {
    KDR_ASSIGN_OR_RETURN(std::vector<std::string> names, names_in(*folder));
    // By file id: the first name met for each, to refuse a second.
    std::map<uint32_t, std::string> ids;
    for (const std::string& name : names) {
      const fs::path shown = folder->shown() / name;
      struct stat st{};
      if (::fstatat(folder->descriptor(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // A name removed between listing and looking is passed over rather than failing the walk.
        if (errno == ENOENT) continue;  // gone since it was listed
        return std::unexpected(os_failure("cannot look at", shown, errno));
      }
      if (S_ISLNK(st.st_mode))
        return std::unexpected(refused(shown, "it is a symbolic link, which kdr extract never writes"));
      if (S_ISDIR(st.st_mode)) {
        // Under label vuz, a folder named portal gives vuz/portal.
        const std::string below = label.empty() ? name : label + "/" + name;
        // A namespace label is at most this long: nothing deeper is a record.
        if (below.size() > ResourceNamespace::kSize) {
          walk.skipped.push_back(shown);
          continue;
        }
        // Subfolders are opened from this folder's descriptor and walked depth first.
        auto opened = files.open_folder(*folder, name);
        if (!opened) return std::unexpected(io_failure("cannot open folder", shown, opened.error()));
        KDR_TRY(visit(*opened, below));
        continue;
      }
      // Identity and size come from this fstatat, for later opens to check against.
      const WalkedFile file{folder, name, id_of(st), static_cast<uint64_t>(st.st_size)};
      // Only the root's manifest counts; one in a subfolder falls to the record test and is
      // skipped.
      if (label.empty() && name == EXTRACT_MANIFEST_NAME) {
        if (!S_ISREG(st.st_mode)) return std::unexpected(refused(shown, "it is not a regular file"));
        walk.manifest = file;
        continue;
      }
      const auto id = record_id(name);
      if (!id) {
        // Pictures and the names temporary_of accepts are left out silently; other unknown names
        // are reported as skipped.
        if (!is_picture_name(name) && !temporary_of(name)) walk.skipped.push_back(shown);
        continue;
      }
      if (!S_ISREG(st.st_mode)) return std::unexpected(refused(shown, "it is not a regular file"));
      // A record at the root has no label, so it is reported as skipped instead of refused.
      if (label.empty()) {
        walk.skipped.push_back(shown);
        continue;
      }
      // Names arrive in byte order, so the name kept is the first of the pair in that order: for
      // 0E00000E.bin and 0e00000e.bin it is the uppercase one, which the message names first.
      if (auto [it, fresh] = ids.try_emplace(*id, name); !fresh)
        return std::unexpected(ToolError::validation(fmt::format(
            "{} and {} both name {}:0x{}; keep one of them", (folder->shown() / it->second).string(), shown.string(),
            label, hex_id(*id))));
      walk.records.push_back({label, *id, file});
    }
    return {};
  }
};

}  // namespace

ToolResult<FolderWalk> walk_extracted_folder(FileSystem& files, const std::shared_ptr<const Folder>& root) {
  Walker walker{files, {}};
  KDR_TRY(walker.visit(root, ""));
  auto& records = walker.walk.records;
  // Depth-first visiting collects label a/b before a-c, but '-' sorts before '/', so this sort
  // puts a-c first and gives the byte order of labels, then of ids, that FolderWalk records.
  std::sort(records.begin(), records.end(), [](const WalkedRecord& a, const WalkedRecord& b) {
    return std::pair(std::string_view(a.label), a.file_id) < std::pair(std::string_view(b.label), b.file_id);
  });
  return std::move(walker.walk);
}

namespace {

// A walked file opened again by its name in its folder, never through a
// link, and checked to be the file walked.
struct OpenedFile {
  // Not copyable, so the destructor closes the descriptor exactly once.
  int fd = -1;
  OpenedFile() = default;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  ~OpenedFile() {
    if (fd >= 0) ::close(fd);
  }
};

ToolResult<void> open_walked_file(const WalkedFile& file, OpenedFile& opened) {
  const fs::path shown = file.shown();
  // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps the open of a FIFO put in the
  // file's place from waiting. fstat below then refuses anything that is not a regular file.
  opened.fd = ::openat(file.folder->descriptor(), file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (opened.fd < 0) {
    if (errno == ELOOP) return std::unexpected(refused(shown, "it is a symbolic link, which kdr extract never writes"));
    return std::unexpected(os_failure("cannot read", shown, errno));
  }
  struct stat st{};
  if (::fstat(opened.fd, &st) != 0) return std::unexpected(os_failure("cannot read", shown, errno));
  // Device, inode and size must match the walk, or the file was swapped or resized after it was
  // listed.
  if (!S_ISREG(st.st_mode) || id_of(st) != file.id || static_cast<uint64_t>(st.st_size) != file.size)
    return std::unexpected(ToolError::validation(
        fmt::format("{} was replaced or changed in size while it was being read", shown.string())));
  return {};
}

}  // namespace

MappedFile::~MappedFile() {
  // A moved-from object holds a null address and unmaps nothing.
  if (at_) ::munmap(const_cast<void*>(at_), size_);
}

ToolResult<MappedFile> map_walked_file(const WalkedFile& file) {
  OpenedFile opened;
  KDR_TRY(open_walked_file(file, opened));
  // The mapping stays valid after OpenedFile closes the descriptor on return. A length of zero
  // makes mmap fail, hence the one-byte minimum.
  void* at = ::mmap(nullptr, static_cast<size_t>(file.size), PROT_READ, MAP_PRIVATE, opened.fd, 0);
  if (at == MAP_FAILED) {
    if (errno == ENOMEM)
      return std::unexpected(ToolError::validation(
          fmt::format("out of memory mapping {} ({} bytes)", file.shown().string(), file.size)));
    return std::unexpected(os_failure("cannot map", file.shown(), errno));
  }
  (void)::madvise(at, static_cast<size_t>(file.size), MADV_SEQUENTIAL);
  return MappedFile(at, static_cast<size_t>(file.size));
}

ToolResult<void> read_walked_file(const WalkedFile& file, const std::function<ToolResult<void>(ByteView)>& piece) {
  const fs::path shown = file.shown();
  OpenedFile opened;
  KDR_TRY(open_walked_file(file, opened));
  const int fd = opened.fd;
  // A piece is at most 1 MiB and never more than the file: 300 bytes gives a 300-byte buffer, 5
  // MiB gives a 1 MiB one. An empty file gets one byte, and the loop never runs.
  Bytes buffer(static_cast<size_t>(std::min<uint64_t>(kPiece, std::max<uint64_t>(file.size, 1))));
  uint64_t left = file.size;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    const ssize_t got = ::read(fd, buffer.data(), want);
    // An interrupted read is retried; nothing was consumed.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(os_failure("cannot read", shown, errno));
    // End of file before `left` reaches zero means the file shrank after its size was checked.
    if (got == 0)
      return std::unexpected(ToolError::validation(fmt::format("{} became shorter while it was being read", shown.string())));
    // A failure from the callback stops reading and is returned as it is.
    KDR_TRY(piece(ByteView(buffer.data(), static_cast<size_t>(got))));
    left -= static_cast<uint64_t>(got);
  }
  return {};
}

}  // namespace kdr
