// Every route answered in process through the Request interface, under each
// way a client may ask: plainly, conditionally (If-None-Match), for a range,
// for a range if unchanged (If-Range), and with HEAD. An answer that carries
// an entity tag honours all of them; one that carries none is the same
// whatever is asked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "kelvadorin/dat/resource_namespace.hpp"
#include "kelvadorin/serve/entry_stream.hpp"
#include "kelvadorin/serve/routes.hpp"
#include "kelvadorin/tools/image/texture_decode.hpp"
#include "kelvadorin/testing/allocation_probe.hpp"
#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/fake_request.hpp"
#include "kelvadorin/testing/faulty_file_system.hpp"
#include "kelvadorin/testing/large_archive.hpp"
#include "kelvadorin/testing/png_read.hpp"
#include "kelvadorin/testing/rng.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/surface_builder.hpp"
#include "kelvadorin/testing/temp_dir.hpp"
#include "kelvadorin/testing/texture_builder.hpp"

namespace kdr::serve {
namespace {

using testing::FakeRequest;
using testing::Received;

constexpr uint32_t kText = 0x0A000001, kNoise = 0x0A000002, kLong = 0x0A000003, kPicture = 0x06000001,
                   kPaletted = 0x06000002, kBroken = 0x06000003, kMisfiled = 0x06000004;

// A compressible record larger than the server keeps in memory.
Bytes long_record() {
  std::string text;
  for (int i = 0; text.size() <= ResourceCache::kLargest + 100'000; ++i) text += fmt::format("line {} of many\n", i);
  return to_bytes(text);
}

// A compressible record (stored compressed), a noisy one (stored raw), a
// compressed one too large to keep, a texture, a texture that is not a picture, one that cannot be read and one
// stored under another key than its own id, with the manifest that makes
// their tags.
Bytes world() {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "a record that compresses well " + std::to_string(i % 7);
  testing::Rng rng{7};
  Bytes noise(300);
  for (std::byte& b : noise) b = static_cast<std::byte>(rng.next());
  const Texture picture =
      testing::picture_texture(kPicture, testing::FORMAT_R5G6B5, testing::gradient_picture(9, 5));
  const Texture paletted = testing::make_texture(kPaletted, 41, Bytes(16), 0x04000001);
  const Texture misfiled =
      testing::picture_texture(0x06000009, testing::FORMAT_R5G6B5, testing::gradient_picture(2, 2));
  return testing::build_archive_with_manifest(
      {{"vuz/portal", kText, 0, to_bytes(text)},
       {"vuz/portal", kNoise, 0, noise},
       {"vuz/portal", kLong, 0, long_record()},
       {"vuz/portal", kPicture, 0, testing::build_texture(picture)},
       {"vuz/portal", kPaletted, 0, testing::build_texture(paletted)},
       {"vuz/portal", kBroken, 0, to_bytes("not a texture record")},
       {"vuz/portal", kMisfiled, 0, testing::build_texture(misfiled)}});
}

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::write_file(archive_, as_chars(world())); }

  // Asked of a server that has just opened the archive, then again of the
  // same server, so that an answer made afresh and one kept from before are
  // both seen.
  std::pair<Received, Received> ask_twice(const FakeRequest& request) {
    auto registry = ArchiveRegistry::open(std::span(&archive_, 1));
    EXPECT_TRUE(registry) << registry.error().display();
    if (!registry) return {};
    const Routes routes(**registry);
    Received first = testing::received(routes.handle(request));
    return {std::move(first), testing::received(routes.handle(request))};
  }

  testing::TempDir dir_;
  const std::filesystem::path archive_ = dir_ / "world.kdr";
};

struct Route {
  std::string path;
  std::map<std::string, std::string> headers;  // sent with every way of asking
};

enum class Way { IfNoneMatch, Range, Head, IfRange, IfRangeChanged, PastTheEnd };

class TaggedRoutesTest : public RoutesTest {
 protected:
  // Asks `route` each way, and checks each answer against the plain one.
  void check(const Route& route) {
    auto with = [&](std::map<std::string, std::string> more) {
      more.insert(route.headers.begin(), route.headers.end());
      return more;
    };
    const auto [plain, plain_again] = ask_twice(FakeRequest(route.path, {}, route.headers));
    ASSERT_EQ(plain.status, 200u) << plain.body;
    const std::optional<std::string> tag = plain.header("ETag");
    ASSERT_TRUE(tag) << "no entity tag";
    ASSERT_GT(plain.body.size(), 10u);
    EXPECT_EQ(plain_again.body, plain.body);
    EXPECT_EQ(plain_again.header("ETag"), tag);
    const std::string length = std::to_string(plain.body.size());

    for (const Way way :
         {Way::IfNoneMatch, Way::Range, Way::Head, Way::IfRange, Way::IfRangeChanged, Way::PastTheEnd}) {
      const FakeRequest request = [&] {
        switch (way) {
          case Way::IfNoneMatch: return FakeRequest(route.path, {}, with({{"If-None-Match", *tag}}));
          case Way::Range: return FakeRequest(route.path, {}, with({{"Range", "bytes=2-9"}}));
          case Way::Head: return FakeRequest(route.path, {}, with({}), "HEAD");
          case Way::IfRange: return FakeRequest(route.path, {}, with({{"Range", "bytes=2-9"}, {"If-Range", *tag}}));
          case Way::IfRangeChanged:
            return FakeRequest(route.path, {}, with({{"Range", "bytes=2-9"}, {"If-Range", "\"changed\""}}));
          case Way::PastTheEnd: break;
        }
        return FakeRequest(route.path, {}, with({{"Range", "bytes=" + length + "-"}}));
      }();
      const auto [fresh, kept] = ask_twice(request);
      for (const Received* got : {&fresh, &kept}) {
        SCOPED_TRACE(std::string(got == &fresh ? "made afresh" : "kept") + ", way " +
                     std::to_string(static_cast<int>(way)));
        switch (way) {
          case Way::IfNoneMatch:
            EXPECT_EQ(got->status, 304u);
            EXPECT_EQ(got->header("ETag"), tag);
            EXPECT_EQ(got->body, "");
            break;
          case Way::Range:
          case Way::IfRange:
            EXPECT_EQ(got->status, 206u);
            EXPECT_EQ(got->header("ETag"), tag);
            EXPECT_EQ(got->body, plain.body.substr(2, 8));
            EXPECT_EQ(got->header("Content-Range"), "bytes 2-9/" + length);
            break;
          case Way::Head:
            // The transport leaves the body out and keeps its length.
            EXPECT_EQ(got->status, 200u);
            EXPECT_EQ(got->headers, plain.headers);
            EXPECT_EQ(got->body.size(), plain.body.size());
            break;
          case Way::IfRangeChanged:
            EXPECT_EQ(got->status, 200u);
            EXPECT_EQ(got->body, plain.body);
            EXPECT_EQ(got->header("Content-Range"), std::nullopt);
            break;
          case Way::PastTheEnd:
            EXPECT_EQ(got->status, 416u);
            EXPECT_EQ(got->header("Content-Range"), "bytes */" + length);
            break;
        }
      }
    }
  }
};

// Each answer carrying an entity tag: resources in either form, the archive
// file, a boot shard, a picture and the viewer's files.
TEST_F(TaggedRoutesTest, EveryAnswerWithATagIsConditionalAndRanged) {
  const Route routes[] = {
      {"/a/world/vuz/portal/0x0A000001", {}},
      {"/a/world/vuz/portal/0x0A000001", {{"Accept-Encoding", "zstd"}}},
      {"/a/world/vuz/portal/0x0A000002", {}},
      {"/a/world/vuz/portal/0x0A000003", {}},
      {"/a/world/file", {}},
      {"/a/world/shard", {}},
      {"/a/world/png/vuz/portal/0x06000001", {}},
      {"/", {}},
      {"/static/viewer.js", {}},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.path + (route.headers.empty() ? "" : " (zstd)"));
    check(route);
  }
}

// Documents carry no tag: they are made for each request, and a conditional
// or ranged request gets the whole document.
TEST_F(RoutesTest, AnswersWithoutATagIgnoreConditionsAndRanges) {
  for (const char* path : {"/a", "/kinds", "/a/world/info", "/a/world/ls", "/a/world/show/vuz/portal/0x06000001",
                           "/a/world/shard-keys"}) {
    SCOPED_TRACE(path);
    const auto [plain, unused] = ask_twice(FakeRequest(path));
    ASSERT_EQ(plain.status, 200u) << plain.body;
    EXPECT_EQ(plain.header("ETag"), std::nullopt);
    for (const auto& headers : std::vector<std::map<std::string, std::string>>{
             {{"If-None-Match", "*"}}, {{"Range", "bytes=2-9"}}, {{"Range", "bytes=2-9"}, {"If-Range", "\"x\""}}}) {
      const auto [got, again] = ask_twice(FakeRequest(path, {}, headers));
      EXPECT_EQ(got.status, 200u);
      EXPECT_EQ(got.body, plain.body);
    }
  }
}

// Each failure is answered with the status of its code and worded as the
// document that was asked for: a missing entry is 404, a malformed request
// 400, a record the archive holds damaged 500, and a picture of something
// that has none is as absent as a missing one.
TEST_F(RoutesTest, FailuresAnswerWithTheStatusOfTheirCode) {
  struct Case {
    std::string path;
    unsigned status;
    std::string_view format;
    std::string says;
  } cases[] = {
      {"/a/world/png/vuz/portal/0x06000003", 500, "kdr-error", "0x06000003"},
      {"/a/world/show/vuz/portal/0x06000003", 500, "kdr-show", "cannot decode"},
      {"/a/world/png/vuz/portal/0x06000002", 404, "kdr-error", "palette"},
      {"/a/world/png/vuz/portal/0x0A000001", 404, "kdr-error", "not a texture"},
      {"/a/world/png/vuz/portal/0x0600FFFF", 404, "kdr-error", "not found in world"},
      {"/a/world/show/vuz/portal/0x0600FFFF", 404, "kdr-show", "not found in world"},
      {"/a/world/vuz/portal/0x0600FFFF", 404, "kdr-error", "not found in world"},
      {"/a/world/vuz/portal/0xZZ", 400, "kdr-error", "invalid hex"},
      {"/a/world//0x06000001", 400, "kdr-error", "Invalid namespace: namespace label cannot be empty"},
      {"/a/world/ls?limit=ten", 400, "kdr-ls", "limit"},
      {"/a/world/ls?id=xyz", 400, "kdr-ls", "id filter must be 1 to 8 hexadecimal digits, not 'xyz'"},
      {"/a/world/ls?order=name", 400, "kdr-ls", "order must be index, size or -size, not 'name'"},
      {"/a/world/ls?kind=texture,nonsense", 400, "kdr-ls", "unknown record kind 'nonsense'"},
      {"/a/nowhere/info", 404, "kdr-info", "no archive"},
      {"/static/nothing.js", 404, "kdr-error", "no viewer file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const size_t question = c.path.find('?');
    std::map<std::string, std::string> query;
    if (question != std::string::npos) {
      const std::string pair = c.path.substr(question + 1);
      query[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
    }
    const auto [got, unused] = ask_twice(FakeRequest(c.path.substr(0, question), query));
    EXPECT_EQ(got.status, c.status) << got.body;
    const auto doc = nlohmann::json::parse(got.body, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << got.body;
    EXPECT_EQ(doc["format"], c.format);
    EXPECT_EQ(doc["status"], c.status);
    EXPECT_NE(doc["error"].get<std::string>().find(c.says), std::string::npos) << doc["error"];
  }
}

// show carries the warnings `kdr show` prints beside the document, and only
// when there are some, so a sound record's document is the command's.
TEST_F(RoutesTest, ShowCarriesTheCommandsWarnings) {
  const auto [misfiled, unused] = ask_twice(FakeRequest("/a/world/show/vuz/portal/0x06000004"));
  ASSERT_EQ(misfiled.status, 200u) << misfiled.body;
  const auto doc = nlohmann::json::parse(misfiled.body);
  ASSERT_EQ(doc["warnings"].size(), 1u) << misfiled.body;
  EXPECT_NE(doc["warnings"][0].get<std::string>().find("holds the id 0x06000009"), std::string::npos);
  EXPECT_EQ(doc["format"], "kdr-show");
  const auto [sound, again] = ask_twice(FakeRequest("/a/world/show/vuz/portal/0x06000001"));
  ASSERT_EQ(sound.status, 200u) << sound.body;
  EXPECT_FALSE(nlohmann::json::parse(sound.body).contains("warnings"));
}

// A compressed entry larger than the cache keeps is decoded as it is sent:
// answering holds nothing of the size of the entry, and the bytes that go
// out are all of it. show of a record without a decoder gives its size and
// its first 4 KiB of hex, reading no more of it than that.
TEST(HugeEntryTest, IsStreamedAndShownWithoutHoldingIt) {
  testing::TempDir dir;
  const std::filesystem::path path = dir / "world.kdr";
  constexpr uint32_t kSize = 256u << 20;
  testing::write_archive_with_stored_entry(path, "vuz/portal", kText, 0, true, testing::zero_run_frame(kSize, kSize),
                                           kSize);
  auto registry = ArchiveRegistry::open(std::span(&path, 1));
  ASSERT_TRUE(registry) << registry.error().display();
  const Routes routes(**registry);

  Response answer, shown;
  size_t largest = 0;
  {
    testing::AllocationProbe probe;
    answer = routes.handle(FakeRequest("/a/world/vuz/portal/0x0A000001"));
    shown = routes.handle(FakeRequest("/a/world/show/vuz/portal/0x0A000001"));
    largest = probe.largest();
  }
  EXPECT_LT(largest, size_t{4} << 20);

  ASSERT_EQ(answer.status, 200u);
  ASSERT_TRUE(std::holds_alternative<StreamedEntry>(answer.body));
  EXPECT_EQ(answer.body_length(), kSize);
  EntryStream stream(std::get<StreamedEntry>(answer.body));
  std::vector<char> piece(64 * 1024);
  uint64_t sent = 0;
  bool zeros = true;
  while (auto n = stream.read(piece)) {
    if (*n == 0) break;
    zeros = zeros && std::all_of(piece.begin(), piece.begin() + static_cast<ptrdiff_t>(*n), [](char c) { return c == 0; });
    sent += *n;
  }
  EXPECT_EQ(sent, kSize);
  EXPECT_TRUE(zeros);

  // Only so many are decoded at once; past that, a client is asked to come
  // back, and a place given back is taken again.
  std::vector<Response> sending;
  while (sending.size() < MAX_ENTRY_STREAMS + 1) {
    sending.push_back(routes.handle(FakeRequest("/a/world/vuz/portal/0x0A000001")));
    if (sending.back().status != 200) break;
  }
  EXPECT_EQ(sending.size(), MAX_ENTRY_STREAMS);  // the one in `answer` holds a place too
  EXPECT_EQ(sending.back().status, 503u);
  EXPECT_EQ(sending.back().header("Retry-After"), "1");
  // A range of an entry not kept may be decoded in its request: it is
  // answered off the server's threads.
  EXPECT_TRUE(routes.is_heavy(FakeRequest("/a/world/vuz/portal/0x0A000001", {}, {{"Range", "bytes=0-9"}})));
  EXPECT_FALSE(routes.is_heavy(FakeRequest("/a/world/vuz/portal/0x0A000001")));
  // A few bytes of it take no place: they are decoded in the request, and
  // a part of every size is the same bytes.
  for (const char* range : {"bytes=0-1023", "bytes=200000000-200065535"}) {
    SCOPED_TRACE(range);
    const Received part =
        testing::received(routes.handle(FakeRequest("/a/world/vuz/portal/0x0A000001", {}, {{"Range", range}})));
    EXPECT_EQ(part.status, 206u);
    EXPECT_TRUE(std::holds_alternative<std::string>(
        routes.handle(FakeRequest("/a/world/vuz/portal/0x0A000001", {}, {{"Range", range}})).body));
    EXPECT_EQ(part.body, std::string(part.body.size(), '\0'));
    EXPECT_EQ(part.body.size(), range[6] == '0' ? 1024u : 65536u);
  }
  sending.erase(sending.begin());
  EXPECT_EQ(routes.handle(FakeRequest("/a/world/vuz/portal/0x0A000001")).status, 200u);

  const Received doc = testing::received(shown);
  ASSERT_EQ(doc.status, 200u) << doc.body.substr(0, 200);
  const auto record = nlohmann::json::parse(doc.body)["record"];
  EXPECT_EQ(record["size"], kSize);
  EXPECT_EQ(record["hex"], std::string(2 * 4096, '0'));
}

// The manifest is checked whole when the archive opens, then read a page of
// hashes at a time: a page damaged afterwards, the file keeping its size and
// time, fails the request for an entry too large to keep rather than letting
// its bytes go out from the file unchecked.
TEST(HugeEntryTest, AManifestPageDamagedAfterOpeningFailsTheRequest) {
  testing::TempDir dir;
  const std::filesystem::path path = dir / "world.kdr";
  Bytes big(2u << 20);
  testing::Rng rng{5};
  for (auto& b : big) b = std::byte(rng.next());
  testing::write_file(path, as_chars(testing::build_archive_with_manifest({{"vuz/portal", 0x0A000001, 0x0A, big}}, true,
                                                                           {}, testing::ManifestForm::Indexed)));
  auto registry = ArchiveRegistry::open(std::span(&path, 1));
  ASSERT_TRUE(registry) << registry.error().display();
  const Routes routes(**registry);
  EXPECT_EQ(routes.handle(FakeRequest("/a/world/vuz/portal/0x0A000001")).status, 200u);

  const KdrEntry manifest =
      *(*registry)->find("world")->reader.find_entry_in_namespace(CORE_NAMESPACE, IndexedIntegrityManifest::FILE_ID);
  const auto modified = std::filesystem::last_write_time(path);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(manifest.offset));
    f.put('\x5A');
  }
  std::filesystem::last_write_time(path, modified);
  const Received answer = testing::received(routes.handle(FakeRequest("/a/world/vuz/portal/0x0A000001")));
  EXPECT_EQ(answer.status, 500u) << answer.body.substr(0, 200);
  EXPECT_NE(answer.body.find("its hashes do not hash as its directory says"), std::string::npos) << answer.body;
}

// A record of a kind without a decoder shows whole up to 4 KiB, and as its
// first 4 KiB beyond, whether stored raw or compressed.
TEST_F(RoutesTest, ShowOfARecordWithoutADecoderGivesItsFirst4KiB) {
  for (const auto& [path, whole] : {std::pair{"/a/world/show/vuz/portal/0x0A000002", false},
                                    std::pair{"/a/world/show/vuz/portal/0x0A000003", true}}) {
    SCOPED_TRACE(path);
    const auto [got, again] = ask_twice(FakeRequest(path));
    ASSERT_EQ(got.status, 200u) << got.body;
    const auto record = nlohmann::json::parse(got.body)["record"];
    const Bytes bytes = whole ? long_record() : Bytes();
    if (whole) {
      EXPECT_EQ(record["size"], bytes.size());
      std::string hex;
      for (size_t i = 0; i < 4096; ++i) hex += fmt::format("{:02X}", std::to_integer<unsigned>(bytes[i]));
      EXPECT_EQ(record["hex"], hex);
    } else {
      EXPECT_EQ(record["size"], 300u);
      EXPECT_EQ(record["hex"].get<std::string>().size(), 600u);
    }
    EXPECT_EQ(record.size(), 2u);
  }
}

// A picture is tagged by the texture drawn: a surface texture that is the
// same record in two archives but lists a texture that is not gets two tags,
// and one listing the same texture shares it.
TEST(PictureTest, IsTaggedByTheTextureDrawn) {
  testing::TempDir dir;
  const SurfaceTexture surface{0x05000001, 0, 0, {0x06000001}};
  auto archive = [&](const char* name, const testing::Picture& picture) {
    const std::filesystem::path path = dir / name;
    const Texture texture = testing::picture_texture(0x06000001, testing::FORMAT_R5G6B5, picture);
    testing::write_file(path, as_chars(testing::build_archive_with_manifest(
                                  {{"vuz/portal", 0x05000001, 0, testing::build_surface_texture(surface)},
                                   {"vuz/portal", 0x06000001, 0, testing::build_texture(texture)}})));
    return path;
  };
  const std::filesystem::path paths[] = {archive("one.kdr", testing::gradient_picture(4, 4)),
                                         archive("two.kdr", testing::gradient_picture(5, 3)),
                                         archive("three.kdr", testing::gradient_picture(4, 4))};
  auto registry = ArchiveRegistry::open(paths);
  ASSERT_TRUE(registry) << registry.error().display();
  const Routes routes(**registry);
  std::map<std::string, std::pair<std::string, std::string>> got;  // tag and body of each archive
  for (const char* name : {"one", "two", "three"}) {
    const Received r = testing::received(routes.handle(FakeRequest(fmt::format("/a/{}/png/vuz/portal/0x05000001", name))));
    ASSERT_EQ(r.status, 200u) << r.body;
    got[name] = {r.header("ETag").value_or(""), r.body};
  }
  EXPECT_NE(got["one"].second, got["two"].second);
  EXPECT_NE(got["one"].first, got["two"].first);
  EXPECT_EQ(got["one"], got["three"]);
}

// A texture whose header states more pixels than the server draws is 413,
// asked for itself or through a surface texture, before it is decoded.
TEST(PictureTest, OverThePixelCapIs413) {
  testing::TempDir dir;
  const std::filesystem::path path = dir / "world.kdr";
  Texture huge = testing::make_texture(0x06000001, testing::FORMAT_R5G6B5, Bytes(64));
  huge.width = 8193;
  huge.height = 8192;
  Texture wide = huge;
  wide.id = 0x06000002;
  wide.width = 1u << 31;
  wide.height = 2;
  Texture square = huge;
  square.id = 0x06000003;
  square.width = square.height = 8192;
  testing::write_file(
      path, as_chars(testing::build_archive(
                {{"vuz/portal", 0x05000001, 0, testing::build_surface_texture({0x05000001, 0, 0, {0x06000001}})},
                 {"vuz/portal", 0x06000001, 0, testing::build_texture(huge)},
                 {"vuz/portal", 0x06000002, 0, testing::build_texture(wide)},
                 {"vuz/portal", 0x06000003, 0, testing::build_texture(square)}})));
  auto registry = ArchiveRegistry::open(std::span(&path, 1));
  ASSERT_TRUE(registry) << registry.error().display();
  const Routes routes(**registry);
  for (const auto& [key, status] : {std::pair{"0x05000001", 413u}, std::pair{"0x06000001", 413u},
                                    std::pair{"0x06000002", 413u}, std::pair{"0x06000003", 404u}}) {
    SCOPED_TRACE(key);
    const Received r = testing::received(routes.handle(FakeRequest(fmt::format("/a/world/png/vuz/portal/{}", key))));
    EXPECT_EQ(r.status, status) << r.body;
    if (status == 413u) {
      EXPECT_NE(r.body.find(fmt::format("the picture of vuz/portal:{} would be", key)), std::string::npos) << r.body;
      EXPECT_NE(r.body.find("pixels, more than the 67108864 allowed"), std::string::npos) << r.body;
    }
  }
}

// A picture asked for again, for itself or through a surface texture, is the
// kept answer: nothing is read or drawn, and it is not sent to the threads
// for long requests.
TEST(PictureTest, AskedAgainIsAnsweredFromMemory) {
  testing::TempDir dir;
  const std::filesystem::path path = dir / "world.kdr";
  const Texture texture =
      testing::picture_texture(0x06000001, testing::FORMAT_R5G6B5, testing::gradient_picture(16, 8));
  testing::write_file(path, as_chars(testing::build_archive_with_manifest(
                                {{"vuz/portal", 0x05000001, 0,
                                  testing::build_surface_texture({0x05000001, 0, 0, {0x06000001}})},
                                 {"vuz/portal", 0x06000001, 0, testing::build_texture(texture)}})));
  testing::FaultyFileSystem counting(UINT64_MAX, testing::FaultKind::Eio);
  auto registry = ArchiveRegistry::open(std::span(&path, 1), counting);
  ASSERT_TRUE(registry) << registry.error().display();
  const Routes routes(**registry);
  for (const char* key : {"0x06000001", "0x05000001"}) {
    SCOPED_TRACE(key);
    const FakeRequest request(fmt::format("/a/world/png/vuz/portal/{}", key));
    EXPECT_TRUE(routes.is_heavy(request));
    uint64_t before = counting.operations();
    const Received first = testing::received(routes.handle(request));
    ASSERT_EQ(first.status, 200u) << first.body;
    EXPECT_GT(counting.operations(), before);
    EXPECT_EQ(testing::read_png(first.body), decode_texture(texture).value());

    EXPECT_FALSE(routes.is_heavy(request));
    before = counting.operations();
    const Received again = testing::received(routes.handle(request));
    EXPECT_EQ(counting.operations(), before) << "nothing read for a kept picture";
    EXPECT_EQ(again.status, 200u);
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(again.header("ETag"), first.header("ETag"));
    EXPECT_EQ(again.header("Content-Type"), "image/png");
    const Received unchanged = testing::received(
        routes.handle(FakeRequest(std::string(request.path()), {}, {{"If-None-Match", first.header("ETag").value_or("")}})));
    EXPECT_EQ(unchanged.status, 304u);
    EXPECT_EQ(counting.operations(), before);
  }
  EXPECT_FALSE(routes.is_heavy(FakeRequest("/a/elsewhere/png/vuz/portal/0x06000001")));
}

// info's totals and ls's counts come from the one walk made when the file
// was opened: a request reads nothing of the index for them, and a page
// reads the index only as far as the page.
TEST(IndexSummaryTest, InfoAndListDoNotWalkTheIndexPerRequest) {
  testing::TempDir dir;
  const std::filesystem::path path = dir / "world.kdr";
  testing::write_archive_with_many_entries(path, "vuz/portal", 100'000);
  testing::FaultyFileSystem counting(UINT64_MAX, testing::FaultKind::Eio);
  auto registry = ArchiveRegistry::open(std::span(&path, 1), counting);
  ASSERT_TRUE(registry) << registry.error().display();
  const Routes routes(**registry);
  struct Case {
    std::map<std::string, std::string> query;
    std::string total;
    uint64_t reads;  // at most
  } cases[] = {
      {{}, "100000", 1},
      {{{"namespace", "vuz/portal"}, {"kind", "0"}, {"limit", "3"}}, "100000", 1},
      {{{"kind", "texture"}}, "0", 0},
      {{{"kind", "texture,0"}, {"limit", "3"}}, "100000", 1},
      {{{"offset", "200000"}}, "100000", 0},
      // A deep page reads its own records, none before them.
      {{{"namespace", "vuz/portal"}, {"offset", "99000"}, {"limit", "5"}}, "100000", 1},
  };
  for (const auto& c : cases) {
    const uint64_t before = counting.operations();
    const Received r = testing::received(routes.handle(FakeRequest("/a/world/ls", c.query)));
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.header("X-Total-Count"), c.total);
    EXPECT_LE(counting.operations() - before, c.reads);
  }
  const uint64_t before = counting.operations();
  const Received info = testing::received(routes.handle(FakeRequest("/a/world/info")));
  ASSERT_EQ(info.status, 200u) << info.body;
  EXPECT_EQ(nlohmann::json::parse(info.body)["entries"], 100'000);
  EXPECT_EQ(counting.operations(), before);
}

// A page of another origin reads only where --cors allows it: the preflight
// of a ranged request is answered, and answers expose what the reader reads.
TEST(CrossOriginTest, OnlyAllowedOriginsReadAcross) {
  testing::TempDir dir;
  const std::filesystem::path path = dir / "world.kdr";
  testing::write_file(path, as_chars(testing::build_archive_with_manifest({{"vuz/portal", 0x0A000001, 0, to_bytes("x")}})));
  auto registry = ArchiveRegistry::open(std::span(&path, 1));
  ASSERT_TRUE(registry) << registry.error().display();
  struct Case {
    const char* name;
    std::vector<std::string> allowed;
    const char* origin;
    std::optional<std::string> answered;
  };
  for (const Case& c : {Case{"none allowed", {}, "https://a.example", std::nullopt},
                        Case{"that origin", {"https://a.example"}, "https://a.example", "https://a.example"},
                        Case{"another origin", {"https://a.example"}, "https://b.example", std::nullopt},
                        Case{"any", {"*"}, "https://b.example", "*"}}) {
    SCOPED_TRACE(c.name);
    const Routes routes(**registry, CrossOrigin{c.allowed});
    const Received file = testing::received(routes.handle(FakeRequest("/a/world/file", {}, {{"Origin", c.origin}})));
    EXPECT_EQ(file.status, 200u);
    EXPECT_EQ(file.header("Access-Control-Allow-Origin"), c.answered);
    EXPECT_EQ(file.header("Content-Disposition"), "attachment; filename=\"world.kdr\"; filename*=UTF-8''world.kdr");
    if (c.answered) {
      EXPECT_THAT(file.header("Access-Control-Expose-Headers").value_or(""), ::testing::HasSubstr("Content-Range"));
    }
    const Received preflight = testing::received(routes.handle(FakeRequest(
        "/a/world/file", {}, {{"Origin", c.origin}, {"Access-Control-Request-Method", "GET"}}, "OPTIONS")));
    EXPECT_EQ(preflight.status, c.allowed.empty() ? 405u : 204u);
    if (c.answered) {
      EXPECT_THAT(preflight.header("Access-Control-Allow-Headers").value_or(""), ::testing::HasSubstr("Range"));
    }
  }
  // The facts name the file, never where it lies on the server.
  const Received info = testing::received(Routes(**registry).handle(FakeRequest("/a/world/info")));
  EXPECT_EQ(info.body.find(dir.path().string()), std::string::npos) << info.body;
  EXPECT_FALSE(Routes(**registry).is_heavy(FakeRequest("/a/world/info")));
  // A page of every entry reads that page alone; filters may walk a namespace.
  EXPECT_FALSE(Routes(**registry).is_heavy(FakeRequest("/a/world/ls", {{"offset", "900000"}, {"limit", "100"}})));
  EXPECT_TRUE(Routes(**registry).is_heavy(FakeRequest("/a/world/ls", {{"id", "06F0"}})));
  EXPECT_TRUE(Routes(**registry).is_heavy(FakeRequest("/a/world/ls", {{"order", "-size"}})));
}

}  // namespace
}  // namespace kdr::serve
