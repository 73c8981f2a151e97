// Textures as pictures through the executable: `kdr show --png`, the texture
// fields of `kdr show`, and `kdr extract --images`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelvadorin/testing/kdr_command.hpp"
#include "kelvadorin/testing/png_read.hpp"
#include "kelvadorin/testing/surface_builder.hpp"
#include "kelvadorin/testing/temp_dir.hpp"
#include "kelvadorin/testing/texture_builder.hpp"
#include "kelvadorin/tools/image/texture_decode.hpp"

namespace kdr {
namespace {

using ::testing::HasSubstr;
using testing::quoted;
using testing::run_kdr;

constexpr uint32_t kDxt5 = 0x06000001, kGradient = 0x06000002, kPaletted = 0x06000003, kShort = 0x06000004,
                   kUnknown = 0x06000005, kSurfaceTexture = 0x05000001, kAudio = 0x0A000001;

// Two pictures, three textures that are not, a surface texture listing the
// second picture first, and a record of another kind.
class PictureCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    disc_ = testing::picture_texture(kDxt5, testing::FORMAT_DXT5, testing::disc_picture(16, 12, {200, 30, 30, 255}));
    gradient_ = testing::picture_texture(kGradient, testing::FORMAT_R5G6B5, testing::gradient_picture(9, 5));
    put(kDxt5, testing::build_texture(disc_));
    put(kGradient, testing::build_texture(gradient_));
    // Format 41 is the paletted P8 case the expected refusal names, so this texture decodes to no
    // picture even though its 16 bytes of data are present.
    put(kPaletted, testing::build_texture(testing::make_texture(kPaletted, 41, Bytes(16), 0x04000001)));
    // The expected refusal says an 8×8 DXT1 image needs 32 bytes, and only 8 are given, so this is
    // the "data too short" texture.
    Texture short_data = testing::make_texture(kShort, testing::FORMAT_DXT1, Bytes(8));
    short_data.width = short_data.height = 8;
    put(kShort, testing::build_texture(short_data));
    // Format 0x99 is the texture format the expected message calls unsupported.
    put(kUnknown, testing::build_texture(testing::make_texture(kUnknown, 0x99, Bytes(4))));
    SurfaceTexture st;
    st.id = kSurfaceTexture;
    // The gradient is listed first, so anything that draws this surface texture must give the
    // gradient's picture, not the disc's.
    st.textures = {kGradient, kDxt5};
    put(kSurfaceTexture, testing::build_surface_texture(st));
    // A record that is no texture at all, for the "kind audio" refusal and for checking that
    // extract writes no PNG for it.
    put(kAudio, to_bytes("RIFF audio bytes"));
    // Converting the folder through the executable gives each test an archive holding exactly
    // these seven entries under vuz/portal.
    auto r = run_kdr("convert -q --portal " + quoted(dir_ / "portal") + " -o " + quoted(archive()), dir_.path());
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Writes one record as <hex id>.bin in the portal folder, creating the folder on the first call.
  void put(uint32_t id, const Bytes& data) {
    std::filesystem::create_directories(dir_ / "portal");
    testing::write_file(dir_ / "portal" / (hex_id(id) + ".bin"), as_chars(data));
  }
  std::filesystem::path archive() const { return dir_ / "world.kdr"; }
  // Runs kdr show on one record of namespace vuz/portal; any extra options in more are appended
  // after the id.
  testing::CommandResult show(uint32_t id, const std::string& more = "") {
    return run_kdr("show " + quoted(archive()) + " vuz/portal 0x" + hex_id(id) + " " + more, dir_.path());
  }
  // Gives nullopt when no file was written, so comparing it with a decoded image fails the
  // expectation instead of throwing; an existing file is read back as pixels.
  std::optional<RgbaImage> png_at(const std::filesystem::path& path) {
    if (!std::filesystem::exists(path)) return std::nullopt;
    return testing::read_png(testing::read_file(path));
  }

  testing::TempDir dir_;
  Texture disc_, gradient_;
};

TEST_F(PictureCliTest, ShowPngWritesTheDecodedPicture) {
  const auto out = dir_ / "disc.png";
  auto r = show(kDxt5, "--png " + quoted(out));
  ASSERT_EQ(r.status, 0) << r.err;
  // The message names the id, the size and the format of the texture that was actually drawn.
  EXPECT_EQ(r.out, "wrote " + out.string() + ": texture 0x06000001, 16×12 DXT5\n");
  EXPECT_EQ(png_at(out), decode_texture(disc_).value());
}

TEST_F(PictureCliTest, ShowPngDashWritesThePictureAloneToStandardOutput) {
  auto r = show(kDxt5, "--png -");
  ASSERT_EQ(r.status, 0) << r.err;
  // With "-" the PNG bytes are the whole of standard output, and no file named "-" may appear.
  EXPECT_EQ(testing::read_png(r.out), decode_texture(disc_).value());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "-"));
}

TEST_F(PictureCliTest, ShowPngOfASurfaceTextureIsItsFirstTexture) {
  const auto out = dir_ / "surface.png";
  auto r = show(kSurfaceTexture, "--png " + quoted(out));
  ASSERT_EQ(r.status, 0) << r.err;
  // The message names the surface texture's first texture, 0x06000002, rather than the surface
  // texture itself.
  EXPECT_THAT(r.out, HasSubstr("texture 0x06000002, 9×5 R5G6B5"));
  EXPECT_EQ(png_at(out), decode_texture(gradient_).value());
}

TEST_F(PictureCliTest, ShowPngRefusesWhatIsNotAPictureAndWritesNothing) {
  const struct {
    uint32_t id;
    std::string message;
  } cases[] = {
      {kPaletted, "kdr: error: texture 0x06000003: format 41 (P8) is paletted"},
      {kShort, "kdr: error: texture 0x06000004: 8 bytes of data, a 8×8 DXT1 image needs 32\n"},
      {kUnknown, "kdr: error: texture 0x06000005: texture format 0x99 is not supported\n"},
      {kAudio, "kdr: error: vuz/portal:0x0A000001 is of kind audio, not a texture or surface texture: it has no "
               "picture\n"},
  };
  // All refusals share one output path; since none may write it, each iteration checks that it
  // still does not exist.
  const auto out = dir_ / "none.png";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = show(c.id, "--png " + quoted(out));
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  // Into a folder that does not exist: the output check's message.
  auto r = show(kDxt5, "--png " + quoted(dir_ / "missing" / "x.png"));
  // A missing parent folder fails the output check with "cannot write", before any decoding.
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("kdr: error: cannot write "));
}

TEST_F(PictureCliTest, ShowNamesTheFormatAndWhetherItIsAPicture) {
  auto dxt5 = show(kDxt5);
  ASSERT_EQ(dxt5.status, 0) << dxt5.err;
  // Without --png, show prints JSON whose record object carries the format name and whether a
  // picture can be made.
  auto json = nlohmann::json::parse(dxt5.out)["record"];
  EXPECT_EQ(json["format"], "DXT5");
  EXPECT_EQ(json["picture"], true);
  auto paletted = nlohmann::json::parse(show(kPaletted).out)["record"];
  EXPECT_EQ(paletted["format"], "P8");
  EXPECT_EQ(paletted["picture"], false);
  // A texture with no picture carries the reason as picture_refusal, the same paletted reason
  // --png reports.
  EXPECT_THAT(paletted["picture_refusal"].get<std::string>(), HasSubstr("paletted"));
}

TEST_F(PictureCliTest, ExtractImagesWritesPicturesBesideTexturesAndCountsTheRest) {
  const auto out = dir_ / "extracted";
  auto r = run_kdr("extract " + quoted(archive()) + " " + quoted(out) + " --images", dir_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // Three pictures come from the two picture textures plus the surface texture; the three refused
  // textures are counted by reason, and the audio record is no texture, so it is not counted.
  EXPECT_THAT(r.out, HasSubstr("textures as PNG: 3 pictures written; no picture for 3 textures (1 data too short, 1 "
                               "paletted, 1 unsupported format)\n"));
  EXPECT_EQ(png_at(out / "vuz/portal/06000001.png"), decode_texture(disc_).value());
  EXPECT_EQ(png_at(out / "vuz/portal/06000002.png"), decode_texture(gradient_).value());
  // The surface texture as show --png draws it: its first texture.
  EXPECT_EQ(png_at(out / "vuz/portal/05000001.png"), decode_texture(gradient_).value());
  // None of the refused textures, and not the audio record, gets a PNG.
  for (uint32_t id : {kPaletted, kShort, kUnknown, kAudio})
    EXPECT_FALSE(std::filesystem::exists(out / "vuz/portal" / (hex_id(id) + ".png"))) << hex_id(id);
  // The folder converts back to the same archive: the pictures are not entries.
  auto again = run_kdr("convert -q --from-extract " + quoted(out) + " -o " + quoted(dir_ / "again.kdr"), dir_.path());
  ASSERT_EQ(again.status, 0) << again.err;
  // Converting the extracted folder back must give a byte-identical archive, so the PNGs written
  // beside the .bin files are not taken up as entries.
  EXPECT_EQ(testing::read_file(dir_ / "again.kdr"), testing::read_file(archive()));
}

TEST_F(PictureCliTest, ExtractImagesFollowsTheSelection) {
  const auto out = dir_ / "extracted";
  // --id selects only the gradient, so its PNG is the one written, the count is 1, and the disc
  // gets none.
  auto r = run_kdr("extract " + quoted(archive()) + " " + quoted(out) + " --id 0x06000002 --images", dir_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("textures as PNG: 1 picture written\n"));
  EXPECT_FALSE(std::filesystem::exists(out / "vuz/portal/06000001.png"));
}

TEST_F(PictureCliTest, ExtractImagesReplacesALinkAtAPictureNameInsteadOfFollowingIt) {
  const auto out = dir_ / "extracted";
  // A first extraction without --images creates the folder where the link is placed.
  ASSERT_EQ(run_kdr("extract " + quoted(archive()) + " " + quoted(out), dir_.path()).status, 0);
  testing::write_file(dir_ / "outside.txt", "keep");
  // A link at the name the disc's picture will take, pointing at a file outside the extraction.
  std::filesystem::create_symlink(dir_ / "outside.txt", out / "vuz/portal/06000001.png");
  auto r = run_kdr("extract " + quoted(archive()) + " " + quoted(out) + " --images", dir_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // The outside file keeps its content, and the link's place now holds a real PNG file that
  // decodes.
  EXPECT_EQ(testing::read_file(dir_ / "outside.txt"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(out / "vuz/portal/06000001.png"));
  EXPECT_TRUE(png_at(out / "vuz/portal/06000001.png"));
}

}  // namespace
}  // namespace kdr
