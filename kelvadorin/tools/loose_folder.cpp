/*
 * Reads a folder of loose record files as a RecordInput. open_loose_folder lists the folder's
 * regular files, keeps those whose stem is eight hex digits, sorts them by id and refuses two
 * files with one id. LooseFolder then opens and reads each record only when read() asks for it,
 * through the given FileSystem. It refuses a file whose size has changed since the listing.
 */
#include <algorithm>
#include <cctype>
#include <system_error>

#include "kelvadorin/dat/error.hpp"
#include "kelvadorin/tools/dat_shard.hpp"
#include "kelvadorin/tools/record_input.hpp"

namespace kdr {

namespace {

class LooseFolder final : public RecordInput {
 public:
  // files_ and infos_ are parallel: entry i of each describes the same record, in ascending id
  // order.
  LooseFolder(FileSystem& fs, std::filesystem::path dir, std::vector<std::filesystem::path> files,
              std::vector<InputRecordInfo> infos, std::vector<std::filesystem::path> skipped)
      : fs_(fs), dir_(std::move(dir)), files_(std::move(files)), infos_(std::move(infos)), skipped_(std::move(skipped)) {}

  const std::filesystem::path& path() const override { return dir_; }
  const std::vector<InputRecordInfo>& records() const override { return infos_; }
  const std::vector<std::filesystem::path>& skipped_files() const override { return skipped_; }

  // at() throws on an index past the end; once it has passed, infos_[index] is in range because
  // both vectors have one size.
  ToolResult<Bytes> read(size_t index) const override {
    const auto& file = files_.at(index);
    const InputRecordInfo& info = infos_[index];
    auto source = fs_.open_for_reading(file);
    if (!source) return std::unexpected(ToolError(ToolError::DatOpen{file, source.error().description()}));
    // The size listed when the folder was opened sizes the buffer only while
    // the file still has it.
    auto length = (*source)->length();
    if (!length) return std::unexpected(ToolError(ToolError::DatRead{info.file_id, DatError(length.error())}));
    // A file that grew or shrank since the listing fails here rather than being read at the listed
    // size.
    if (*length != info.size)
      return std::unexpected(ToolError(ToolError::DatRead{
          info.file_id, DatError::other(fmt::format("{} changed size while reading", file.string()))}));
    Bytes out(static_cast<size_t>(info.size));
    if (auto r = FileExtPolyfill::read_exact_at_compat(**source, out, 0); !r) {
      IoError named = r.error();
      // The path is put in front of the message, since a DatRead names only the record id.
      named.message = fmt::format("{}: {}", file.string(), named.message);
      return std::unexpected(ToolError(ToolError::DatRead{info.file_id, DatError(std::move(named))}));
    }
    return out;
  }

 private:
  FileSystem& fs_;
  std::filesystem::path dir_;
  std::vector<std::filesystem::path> files_;
  std::vector<InputRecordInfo> infos_;
  std::vector<std::filesystem::path> skipped_;
};

}  // namespace

// Only the stem counts: 0A00001F.bin and 0A00001F.dat both give 0x0A00001F, while 1F.bin and
// 0A00001G.bin give nothing.
std::optional<uint32_t> record_file_id(const std::filesystem::path& file) {
  std::string stem = file.stem().string();
  if (stem.size() != 8 || !std::all_of(stem.begin(), stem.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  auto id = parse_hex_u32(stem);
  return id ? std::optional<uint32_t>(*id) : std::nullopt;
}

ToolResult<std::unique_ptr<RecordInput>> open_loose_folder(const std::filesystem::path& dir, FileSystem& fs) {
  struct Found {
    uint32_t id;
    std::filesystem::path path;
    uint64_t size;
  };
  std::vector<Found> found;
  std::vector<std::filesystem::path> skipped;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ToolError(ToolError::DatOpen{dir, ec.message()}));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ToolError(ToolError::DatOpen{dir, ec.message()}));
    std::error_code type_ec;
    // Anything that is not a regular file, or whose type cannot be read, is passed over without
    // being listed as skipped.
    if (!it->is_regular_file(type_ec)) continue;
    auto id = record_file_id(it->path());
    if (!id) {
      skipped.push_back(it->path());
      continue;
    }
    // A size that cannot be read fails the whole open.
    uint64_t size = it->file_size(type_ec);
    if (type_ec) return std::unexpected(ToolError(ToolError::DatOpen{it->path(), type_ec.message()}));
    found.push_back({*id, it->path(), size});
  }
  // Directory order is arbitrary; sort so the same folder always gives the same archive.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    // Ties on id fall back to the file name, so files sharing an id sit side by side in a fixed
    // order. The duplicate check below then finds them and names them the same way on every run.
    return a.id != b.id ? a.id < b.id : a.path.filename() < b.path.filename();
  });
  std::sort(skipped.begin(), skipped.end());
  for (size_t i = 1; i < found.size(); ++i)
    if (found[i].id == found[i - 1].id)
      return std::unexpected(ToolError::validation(
          fmt::format("{} and {} both hold record 0x{}; move one of them out of {}", found[i - 1].path.string(),
                      found[i].path.string(), hex_id(found[i].id), dir.string())));
  std::vector<std::filesystem::path> files;
  std::vector<InputRecordInfo> infos;
  files.reserve(found.size());
  infos.reserve(found.size());
  for (auto& f : found) {
    files.push_back(std::move(f.path));
    infos.push_back({f.id, f.size});
  }
  return std::make_unique<LooseFolder>(fs, dir, std::move(files), std::move(infos), skipped);
}

}  // namespace kdr
