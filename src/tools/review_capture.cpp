/*
 * Takes a review picture of one revision of a visual and returns it as base64, leaving a receipt
 * on disk. capture_review checks the arguments, asks the desktop for the revision and renderer
 * kind, and picks one of two routes: an SVG rendition drawn here with librsvg and cairo, or a
 * snapshot the desktop takes of its own window. Both routes end at the same PNG path and pass
 * assert_non_blank_png before the receipt is written. The window route changes the size of the
 * user's window, so it puts the size back even when the snapshot fails.
 */
#include "tools/review_capture.h"

#include <cairo.h>
#include <librsvg/rsvg.h>
#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/error.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/json_members.h"
#include "core/text.h"
#include "core/time.h"
#include "tools/visuals_calls.h"
#include "tools/visuals_request.h"

namespace orvex::tools::visuals {

using nlohmann::json;

namespace {

// A review capture: a PNG of at most 2400x1800 pixels, whoever wrote it (the desktop's snapshot
// of its window lands in the capture folder, where any tool process can reach it).
constexpr std::uint64_t kMaxCaptureBytes = 64 << 20;
// Both ends are allowed. At the upper bounds an 8-bit RGBA picture is 2400 * 1800 * 4 = 17,280,000
// bytes before compression, well under the 64 MiB read limit.
constexpr std::int64_t kMinWidth = 320, kMaxWidth = 2400, kMinHeight = 400, kMaxHeight = 1800;
constexpr std::string_view kReceiptSchema = "orvex.visual-capture-observation.v1";
constexpr std::string_view kWindowSchema = "orvex.visual-capture-window.v1";
constexpr std::string_view kInstruction =
    "Inspect the attached PNG image before submitting visual_review. If any collision, truncation, crossing, weak "
    "hierarchy, or excessive density is visible, update and capture again.";

std::string system_text(const std::error_code& error) { return error.message(); }

// A non-negative JSON integer written without fraction.
std::optional<std::int64_t> viewport_size(const json& viewport, std::string_view key) {
  // A missing key, a string and a fraction such as 800.0 all give no value, which the caller
  // reports as "required".
  auto it = viewport.find(key);
  if (it == viewport.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    std::uint64_t value = it->get<std::uint64_t>();
    // Too large for the signed type, so it is pinned to the maximum instead of wrapping to a
    // negative number. The caller then reports it as out of range, not as missing.
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return INT64_MAX;
    return static_cast<std::int64_t>(value);
  }
  std::int64_t value = it->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return value;
}

// The id goes through path_segment while the suffix is appended as it stands, so a suffix has to
// be a fixed route part such as "/show", never caller input.
std::string segment_path(std::string_view visual_id, std::string_view suffix = {}) {
  return "/v1/visuals/" + path_segment(visual_id) + std::string(suffix);
}

// The path with its last extension replaced by `extension`.
std::filesystem::path sibling(const std::filesystem::path& png, std::string_view extension) {
  // For "a-r3-800x600.png" and ".window.png" this gives "a-r3-800x600.window.png", so the files of
  // one capture share a stem and lie in one folder.
  std::filesystem::path out = png;
  return out.replace_extension(std::string(extension));
}

// Writes beside the target and renames over it. A rename within one folder replaces the name in a
// single step, so a reader of the final path does not meet a half-written image.
void write_png_surface(cairo_surface_t* surface, const std::filesystem::path& png) {
  const std::filesystem::path temporary = png.string() + ".part";
  cairo_status_t status = cairo_surface_write_to_png(surface, temporary.c_str());
  if (status != CAIRO_STATUS_SUCCESS) throw Error(std::string("encode PNG: ") + cairo_status_to_string(status));
  std::error_code error;
  std::filesystem::rename(temporary, png, error);
  if (error) throw Error(system_text(error));
}

// The SVG capture: the pane rendition drawn offscreen to the viewport.
void capture_svg_review(std::string_view visual_id, std::string_view renderer_kind, std::int64_t width,
                        std::int64_t height, const std::filesystem::path& folder, const std::string& stem,
                        const std::filesystem::path& png) {
  // Mermaid diagrams are reviewed in the light theme; a scene in the theme it declares, which the
  // desktop picks when none is asked for.
  json body = {{"size", "pane"}};
  if (renderer_kind == "mermaid") body["theme"] = "light";
  // The SVG is decoded, kept on disk next to the PNG and then drawn from memory. The reply, not
  // the request, tells the theme, because for kinds other than mermaid none was asked for.
  json reply = request("GET", segment_path(visual_id, "/renditions/svg"), body);
  const json* encoded = orvex::json::lookup(reply, "/rendition/base64");
  if (encoded == nullptr || !encoded->is_string()) throw Error("SVG rendition missing base64");
  std::string svg = base64_decode(encoded->get<std::string>());
  std::ofstream out(folder / (stem + ".svg"), std::ios::binary | std::ios::trunc);
  out.write(svg.data(), static_cast<std::streamsize>(svg.size()));
  // Closed before the stream is tested, because buffered bytes may reach the disk only now and a
  // full disk would otherwise go unnoticed.
  out.close();
  if (!out) throw Error("write " + (folder / (stem + ".svg")).string() + ": " + errno_text(errno));
  const json* theme = orvex::json::lookup(reply, "/rendition/theme");
  // The theme picks the backdrop, which has to match the colours the SVG was made with. A reply
  // without a theme string is drawn on the dark one.
  render_svg_png(svg, theme != nullptr && theme->is_string() ? theme->get<std::string>() : "dark", png, width, height);
  assert_non_blank_png(png);
}

// The window capture: show the visual in the pane, resize the window to the viewport, let the
// desktop photograph its web view into the capture folder, and resize it back.
json capture_desktop_window(std::string_view visual_id, std::int64_t width, std::int64_t height,
                            const std::filesystem::path& png) {
  request("POST", segment_path(visual_id, "/show"), json{{"presentation", "pane"}});
  // The reply is kept for two later uses: its "previous" value is sent back to restore the window,
  // and other fields go into the returned record.
  json resized = request("POST", "/v1/review-window/resize", json{{"width", width}, {"height", height}});
  // Gives the web view half a second to lay out and paint at the new size before it is
  // photographed.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // From here a capture Error is remembered, not thrown, because the window has been resized and
  // leaving now would skip the restore below.
  std::optional<std::string> failure;
  // The desktop writes to a name of its own, and the file takes the final name after it is known
  // to exist. An earlier capture under the final name is left alone if the snapshot yields no
  // file.
  const std::filesystem::path window_png = sibling(png, ".window.png");
  json observed_bounds = nullptr;
  try {
    json snapshot =
        request("POST", "/v1/review-window/snapshot", json{{"path", window_png.string()}, {"width", width}, {"height", height}});
    // The bounds are the window's as the desktop saw them when it took the picture, which need
    // not be the size asked for.
    const std::optional<std::int64_t> observed_width =
        orvex::json::exact_i64(orvex::json::lookup(snapshot, "/observedBounds/width"));
    const std::optional<std::int64_t> observed_height =
        orvex::json::exact_i64(orvex::json::lookup(snapshot, "/observedBounds/height"));
    if (!observed_width || !observed_height) {
      throw Error("DesktopWindowCaptureFailed: the Desktop window snapshot reported no window bounds");
    }
    observed_bounds = json{{"width", *observed_width}, {"height", *observed_height}};
    std::error_code error;
    if (!std::filesystem::is_regular_file(window_png, error)) {
      throw Error("DesktopWindowCaptureFailed: the Desktop window snapshot produced no image");
    }
    std::filesystem::rename(window_png, png, error);
    if (error) throw Error("Desktop review resize failed");
    assert_non_blank_png(png);
  } catch (const Error& capture_error) {
    failure = capture_error.message();
  }

  std::optional<std::string> restore_error;
  // find gives end() for a reply that is not an object as well, so such a reply also counts as a
  // missing previous size.
  auto previous = resized.find("previous");
  if (previous == resized.end()) {
    restore_error = "review window resize omitted its previous size, so the Desktop window was left at the review size";
  } else {
    try {
      request("POST", "/v1/review-window/resize", *previous);
    } catch (const Error& error) {
      restore_error = error.message();
    }
  }
  // The user is told of both problems when both occur; the capture error alone would hide that the
  // window still has the review size.
  if (failure && restore_error) {
    throw Error(*failure + "; additionally the Desktop window was left at " + std::to_string(width) + "x" +
                std::to_string(height) + ": " + *restore_error);
  }
  if (failure) throw Error(*failure);
  // A good picture does not make up for a window left at the wrong size: the call fails, although
  // the PNG is already at its final path.
  if (restore_error) throw Error("captured review but failed to restore Desktop window: " + *restore_error);

  // The value comes from the environment and may hold any bytes. Text that is not UTF-8 becomes
  // null, since serialising the receipt would throw on it.
  const char* bundle = std::getenv("ORVEX_DESKTOP_BUNDLE_ID");
  auto number_or_null = [&](std::string_view key) -> json {
    auto it = resized.find(key);
    return it != resized.end() && it->is_number() ? *it : json(nullptr);
  };
  auto value_or_null = [&](std::string_view key) -> json {
    auto it = resized.find(key);
    return it != resized.end() ? *it : json(nullptr);
  };
  // This point is reached after a successful capture and a successful restore, which is why
  // restoreError and restored are constants. requestedViewport, resizedViewport and observedBounds
  // may differ from each other and are recorded side by side.
  return json{{"bundleId", bundle != nullptr && is_valid_utf8(bundle) ? json(bundle) : json(nullptr)},
              {"observedBounds", std::move(observed_bounds)},
              {"previousViewport", value_or_null("previous")},
              {"processId", number_or_null("processId")},
              {"requestedViewport", {{"width", width}, {"height", height}}},
              {"resizedViewport", value_or_null("current")},
              {"restoreError", nullptr},
              {"restored", true},
              {"scaleFactor", number_or_null("scaleFactor")},
              {"schemaVersion", kWindowSchema},
              // The desktop photographs its own window "main"; there is no window-server number.
              {"windowNumber", "main"}};
}

// The PNG's bytes as libpng reads them, from the start.
struct PngSource {
  // A view, not a copy: the string it points into has to outlive the decoding. at stays between 0
  // and the size of bytes.
  std::string_view bytes;
  std::size_t at = 0;
};

// Frees the libpng structures on every way out, including a throw between creating png and info;
// libpng accepts a null png here. Do not copy it, as two readers would free the same structures,
// and do not move it, as libpng holds its address for error reports.
struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string error;
  ~PngReader() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};

}  // namespace

// The captures lie beside the connection file: "/data/link.json" gives
// "/data/visual-review-captures". An empty path or the bare root has no usable parent, so the
// system's temporary folder serves instead.
std::filesystem::path review_capture_folder() {
  const std::filesystem::path connection = connection_file();
  std::filesystem::path parent = connection.parent_path();
  if (connection.empty() || connection == connection.root_path() || (parent.empty() && connection.has_root_path())) {
    parent = std::filesystem::temp_directory_path();
  }
  std::filesystem::path folder = parent / "visual-review-captures";
  create_private_folders(folder);
  // A folder that exists with wider permissions is narrowed: screenshots of the window go here.
  struct stat status {};
  // The mask looks at the permission bits alone. A folder with 0755 is changed to 0700, one that
  // already has 0700 is left untouched, and a failed change stops the capture before a picture is
  // written.
  if (::lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && (status.st_mode & 0777) != 0700) {
    if (::chmod(folder.c_str(), 0700) != 0) throw Error("make " + folder.string() + " private: " + errno_text(errno));
  }
  return folder;
}

// Draws the SVG on an opaque backdrop and writes it as a PNG. width and height are narrowed to int
// and not checked here, so callers pass sizes already held to the review range. Failures from
// librsvg and from writing carry the same SvgRenderFailed prefix.
void render_svg_png(std::string_view svg, std::string_view theme, const std::filesystem::path& png, std::int64_t width,
                    std::int64_t height) {
  GError* error = nullptr;
  RsvgHandle* handle =
      rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), static_cast<gsize>(svg.size()), &error);
  if (handle == nullptr) {
    std::string text = error != nullptr ? error->message : "the SVG could not be read";
    if (error != nullptr) g_error_free(error);
    throw Error("SvgRenderFailed: " + text);
  }
  // The handle and the surface are owned from here on, so the throws below release them. The
  // message of a GError is copied before the error is freed.
  std::unique_ptr<RsvgHandle, void (*)(gpointer)> held(handle, g_object_unref);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height));
  std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)> held_surface(surface, cairo_surface_destroy);
  cairo_t* cr = cairo_create(surface);
  // A new ARGB32 surface is transparent. Painting it first makes each pixel opaque, so the blank
  // check counts them all, and an SVG that draws nothing yields one uniform colour and is refused.
  if (theme == "light") {
    cairo_set_source_rgb(cr, 1, 1, 1);
  } else {
    cairo_set_source_rgb(cr, 0x09 / 255.0, 0x0A / 255.0, 0x0C / 255.0);
  }
  cairo_paint(cr);
  // Fitted and centred in the viewport, its aspect ratio kept (the document's own
  // preserveAspectRatio applies inside the viewport).
  RsvgRectangle viewport{0, 0, static_cast<double>(width), static_cast<double>(height)};
  gboolean drawn = rsvg_handle_render_document(handle, cr, &viewport, &error);
  cairo_destroy(cr);
  if (!drawn) {
    std::string text = error != nullptr ? error->message : "the SVG could not be drawn";
    if (error != nullptr) g_error_free(error);
    throw Error("SvgRenderFailed: " + text);
  }
  cairo_surface_flush(surface);
  try {
    write_png_surface(surface, png);
  } catch (const Error& failure) {
    throw Error("SvgRenderFailed: " + failure.message());
  }
}

namespace {

// Both the blank check and the final encoding read through here, so the same size limit holds for
// each and the error says which step failed.
std::string read_review_png(const std::filesystem::path& path) {
  try {
    return read_outside_file(path, kMaxCaptureBytes);
  } catch (const Error& failure) {
    throw Error("open review PNG: " + failure.message());
  }
}

}  // namespace

// Decodes the whole image and samples its brightness; a damaged file and a picture of one flat
// colour both throw. It runs on either route, before the receipt is written.
void assert_non_blank_png(const std::filesystem::path& path) {
  const std::string bytes = read_review_png(path);
  PngSource source{bytes, 0};
  PngReader reader;
  reader.png = png_create_read_struct(
      PNG_LIBPNG_VER_STRING, &reader,
      [](png_structp png, png_const_charp message) {
        // The text is copied because libpng owns it. The handler must not return to libpng, so it
        // jumps to the setjmp point below, where a C++ exception can be thrown without passing
        // through C frames.
        static_cast<PngReader*>(png_get_error_ptr(png))->error = message;
        png_longjmp(png, 1);
      },
      [](png_structp, png_const_charp) {});
  if (reader.png == nullptr) throw Error("decode review PNG header: out of memory");
  reader.info = png_create_info_struct(reader.png);
  if (reader.info == nullptr) throw Error("decode review PNG header: out of memory");
  std::vector<png_byte> pixels;
  std::size_t channels = 0;
  bool header_read = false;
  if (setjmp(png_jmpbuf(reader.png))) {
    throw Error(std::string(header_read ? "decode review PNG: " : "decode review PNG header: ") + reader.error);
  }
  // The length is tested first, so the signature comparison never reads past a shorter file.
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0) {
    reader.error = "not a PNG file";
    throw Error("decode review PNG header: " + reader.error);
  }
  // The eight signature bytes have been checked already, so reading starts after them and
  // png_set_sig_bytes tells libpng so. The two must agree, or libpng would misplace the first
  // chunk.
  source.at = 8;
  png_set_read_fn(reader.png, &source, [](png_structp png, png_bytep out, png_size_t length) {
    auto* from = static_cast<PngSource*>(png_get_io_ptr(png));
    // Written as a subtraction because at never exceeds the size, so it cannot wrap, while at +
    // length could. png_error does not return, so the copy below runs with enough bytes left.
    if (from->bytes.size() - from->at < length) png_error(png, "Read Error");
    std::memcpy(out, from->bytes.data() + from->at, length);
    from->at += length;
  });
  png_set_sig_bytes(reader.png, 8);
  png_read_info(reader.png, reader.info);
  // Palette to colour, grey below 8 bits to 8, transparency to alpha, 16-bit samples to 8.
  png_set_expand(reader.png);
  png_set_strip_16(reader.png);
  // Applies the conversions to the info structure. The row size and channel count read below are
  // those of the converted pixels, and asking earlier would size the buffer for the file's own
  // format.
  png_read_update_info(reader.png, reader.info);
  header_read = true;
  if (png_get_color_type(reader.png, reader.info) == PNG_COLOR_TYPE_PALETTE) {
    throw Error("review PNG unexpectedly remained indexed");
  }
  const png_uint_32 rows = png_get_image_height(reader.png, reader.info);
  const std::size_t row_bytes = png_get_rowbytes(reader.png, reader.info);
  channels = png_get_channels(reader.png, reader.info);
  pixels.resize(row_bytes * rows);
  std::vector<png_bytep> row_pointers(rows);
  // The row pointers point into pixels, which must not be resized until the image has been read.
  for (png_uint_32 row = 0; row < rows; ++row) row_pointers[row] = pixels.data() + row * row_bytes;
  png_read_image(reader.png, row_pointers.data());

  const std::size_t count = channels == 0 ? 0 : pixels.size() / channels;
  std::size_t counted = 0;
  int lowest = 255, highest = 0;
  // Looks at every 97th pixel: 800x600 has 480,000 pixels and gives 4,949 samples. As 800 is no
  // multiple of 97, the sampled columns shift from row to row: 0, 97 and so on to 776 in the
  // first, then 73 onwards in the second.
  for (std::size_t index = 0; index < count; index += 97) {
    const png_byte* pixel = pixels.data() + index * channels;
    // With two or four channels the last one is alpha. A fully transparent pixel shows nothing, so
    // its stored colour must not count as contrast.
    if ((channels == 2 || channels == 4) && pixel[channels - 1] == 0) continue;
    // One or two channels hold grey in the first. Otherwise red, green and blue weigh 3, 6 and 1
    // tenths: the dark backdrop 9, 10, 12 gives (27 + 60 + 12) / 10 = 9, and white gives 255.
    int luminance = channels <= 2 ? pixel[0] : (3 * pixel[0] + 6 * pixel[1] + pixel[2]) / 10;
    ++counted;
    lowest = std::min(lowest, luminance);
    highest = std::max(highest, luminance);
  }
  // On the dark backdrop of 9, some sample must reach 17 or fall to 1 to pass. Fewer than 16
  // counted samples also fail, so a picture of 38x38, with 1,444 pixels and 15 samples, is refused
  // whatever it shows.
  if (counted < 16 || highest - lowest < 8) {
    throw Error("BlankReviewCapture: screenshot is uniform/blank; Screen Recording permission may be denied");
  }
}

// Arguments are checked in full before the first request, so a bad call neither renders anything
// nor touches the user's window.
json capture_review(const json& arguments) {
  auto id_value = arguments.is_object() ? arguments.find("visual_id") : arguments.end();
  if (!arguments.is_object() || id_value == arguments.end() || !id_value->is_string()) throw Error("visual_id required");
  const std::string visual_id = id_value->get<std::string>();
  auto viewport = arguments.find("viewport");
  if (viewport == arguments.end() || !viewport->is_object()) throw Error("viewport required");
  std::optional<std::int64_t> width = viewport_size(*viewport, "width");
  if (!width) throw Error("viewport.width required");
  std::optional<std::int64_t> height = viewport_size(*viewport, "height");
  if (!height) throw Error("viewport.height required");
  if (*width < kMinWidth || *width > kMaxWidth || *height < kMinHeight || *height > kMaxHeight) {
    throw Error("ReviewViewportOutOfRange: requested " + std::to_string(*width) + "x" + std::to_string(*height) +
                "; the review viewport is 320x400 to 2400x1800");
  }
  // The id becomes a file name: only ids the desktop's registry could hold are taken.
  if (!is_valid_visual_id(visual_id)) throw Error("invalid visual id");

  json visual = request("GET", segment_path(visual_id));
  const json* revision_value = orvex::json::lookup(visual, "/visual/currentRevision");
  std::optional<std::int64_t> current = orvex::json::exact_i64(revision_value);
  if (!current) throw Error("visual response missing revision");
  // The revision is fixed here, before the capture. It names the files, goes into the receipt and
  // is what the window route is compared with afterwards.
  const std::int64_t revision = *current;
  const json* kind_value = orvex::json::lookup(visual, "/visual/rendererKind");
  if (kind_value == nullptr || !kind_value->is_string()) throw Error("visual response missing renderer kind");
  const std::string renderer_kind = kind_value->get<std::string>();

  const std::filesystem::path folder = review_capture_folder();
  // Revision 3 of visual "a" at 800x600 becomes "a-r3-800x600". Capturing the same revision at the
  // same size again replaces the earlier files.
  const std::string stem = visual_id + "-r" + std::to_string(revision) + "-" + std::to_string(*width) + "x" + std::to_string(*height);
  const std::filesystem::path png = folder / (stem + ".png");

  std::string mode;
  json observation = nullptr;
  json window = nullptr;
  // These kinds are rendered by the desktop first and their SVG is fetched after that. No window
  // is involved, so observation and window stay null in the receipt.
  if (renderer_kind == "mermaid" || renderer_kind == "systems" || renderer_kind == "systems-dynamic") {
    request("POST", segment_path(visual_id, "/render"));
    capture_svg_review(visual_id, renderer_kind, *width, *height, folder, stem, png);
    mode = "deterministic-svg";
  } else {
    window = capture_desktop_window(visual_id, *width, *height, png);
    json observed = request("GET", "/v1/review-observations/" + path_segment(visual_id));
    auto found = observed.is_object() ? observed.find("observation") : observed.end();
    if (!observed.is_object() || found == observed.end()) throw Error("review observation response is missing observation");
    observation = *found;
    const json* rendered = observation.is_object() ? orvex::json::lookup(observation, "/renderedRevision") : nullptr;
    const std::optional<std::int64_t> rendered_revision = orvex::json::exact_i64(rendered);
    // An absent revision compares unequal too. If the visual moved to revision 4 after 3 was read
    // above, the picture shows other content than the files claim, and the call is refused before
    // a receipt is written.
    if (rendered_revision != revision) {
      throw Error("captured pane rendered revision " +
                  (rendered_revision ? "Some(" + std::to_string(*rendered_revision) + ")" : std::string("None")) +
                  ", but durable revision is " + std::to_string(revision));
    }
    mode = "desktop-window";
  }

  const std::string capture_time = time::now_rfc3339();
  // A path may hold bytes that are not UTF-8, which JSON cannot carry, so the text form can differ
  // from the real file name.
  const std::string screenshot = utf8_lossy(png.string());
  json receipt = {{"captureTime", capture_time}, {"observation", observation}, {"revision", revision},
                  {"schemaVersion", kReceiptSchema}, {"screenshotPath", screenshot}, {"visualId", visual_id},
                  {"window", window}};
  // Written after both routes have passed their checks, so a refused capture leaves no new
  // receipt. Mode 0600 keeps it to the owner, like the folder.
  write_file_atomic(sibling(png, ".observations.json"), receipt.dump(2), 0600);
  // Read back from disk, so the returned image comes from the file that screenshot_path names.
  const std::string bytes = read_review_png(png);
  return json{{"_mcpImage", {{"data", base64_encode(bytes)}, {"mimeType", "image/png"}}},
              {"capture_mode", mode},
              {"capture_time", capture_time},
              {"instruction", kInstruction},
              {"observations", observation},
              {"renderer_kind", renderer_kind},
              {"revision", revision},
              {"screenshot_path", screenshot},
              {"viewport", {{"width", *width}, {"height", *height}}},
              {"visual_id", visual_id}};
}

}  // namespace orvex::tools::visuals
