// The window operations of review captures: the window's scale and inner size, resizing it, and
// a snapshot of its web view scaled to an exact pixel size.
#include <cairo.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <system_error>

#include "shell/shell_impl.h"

namespace orvex::shell {

void Shell::window_geometry(std::string label, std::function<void(std::optional<WindowGeometry>)> answer) {
  impl_->on_main([label = std::move(label), answer = std::move(answer)](Impl& impl) {
    GtkWindow* window = impl.window_by_label(label);
    if (window == nullptr) return answer(std::nullopt);
    WindowGeometry geometry;
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    geometry.scale_factor = scale > 0 ? scale : 1;
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    // GTK gives the size in logical pixels; a window of 1280 by 800 at scale 2 is reported as 2560
    // by 1600.
    geometry.width = static_cast<std::int64_t>(width) * static_cast<std::int64_t>(geometry.scale_factor);
    geometry.height = static_cast<std::int64_t>(height) * static_cast<std::int64_t>(geometry.scale_factor);
    answer(geometry);
  });
}

void Shell::resize_window(std::string label, double width, double height, std::function<void(bool)> answer) {
  impl_->on_main([label = std::move(label), width, height, answer = std::move(answer)](Impl& impl) {
    GtkWindow* window = impl.window_by_label(label);
    if (window == nullptr) return answer(false);
    // A maximized window keeps its size; a review needs the one asked for.
    gtk_window_unmaximize(window);
    // Takes logical pixels, unlike the sizes `window_geometry` reports: for 2560 device pixels at
    // scale 2, pass 1280. The answer that follows means the resize was requested; the window
    // system may apply it later.
    gtk_window_resize(window, static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height)));
    answer(true);
  });
}

namespace {

// Holds what the snapshot callback needs, because it runs after the starting task has returned.
struct SnapshotJob {
  std::filesystem::path png;
  std::int64_t width;
  std::int64_t height;
  std::function<void(std::optional<std::string>)> answer;
};

// Draws `source` scaled to the job's size and writes it through a temporary file.
std::optional<std::string> write_scaled(cairo_surface_t* source, const SnapshotJob& job) {
  const int source_width = cairo_image_surface_get_width(source);
  const int source_height = cairo_image_surface_get_height(source);
  // A returned text means failure and nullopt success. This check also keeps zero out of the
  // divisions below.
  if (source_width <= 0 || source_height <= 0) return "the web view snapshot is empty";
  cairo_surface_t* target =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(job.width), static_cast<int>(job.height));
  cairo_t* cr = cairo_create(target);
  // Set before the source, which cairo places by the scale in force at that moment. A 2560-pixel
  // source and a 1280-pixel job give 0.5; each axis has its own factor, so a different aspect
  // ratio stretches the picture.
  cairo_scale(cr, static_cast<double>(job.width) / source_width, static_cast<double>(job.height) / source_height);
  cairo_set_source_surface(cr, source, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  // Copies the pixels with their alpha instead of blending them over the target.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  const std::filesystem::path temporary = job.png.string() + ".part";
  // Also catches a target that could not be created, since cairo returns a surface in an error
  // state rather than null.
  cairo_status_t status = cairo_surface_write_to_png(target, temporary.c_str());
  cairo_surface_destroy(target);
  if (status != CAIRO_STATUS_SUCCESS) return std::string("write snapshot PNG: ") + cairo_status_to_string(status);
  std::error_code error;
  // The temporary file lies in the same directory, so the rename puts a complete picture under the
  // final name.
  std::filesystem::rename(temporary, job.png, error);
  if (error) return "write snapshot PNG: " + error.message();
  return std::nullopt;
}

}  // namespace

void Shell::snapshot_window(std::string label, std::filesystem::path png, std::int64_t width, std::int64_t height,
                            std::function<void(std::optional<std::string>)> answer) {
  impl_->on_main([label = std::move(label), png = std::move(png), width, height,
                  answer = std::move(answer)](Impl& impl) mutable {
    if (impl.window_by_label(label) == nullptr || impl.view == nullptr) return answer("no such window");
    // Ownership passes through WebKit as a raw pointer; the callback takes it back into a
    // unique_ptr, which frees the job on every return. The enclosing lambda is mutable so that
    // `png` and `answer` can be moved out.
    auto* job = new SnapshotJob{std::move(png), width, height, std::move(answer)};
    webkit_web_view_get_snapshot(
        impl.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
          GError* error = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (surface == nullptr) {
            // Copies the message, because the error that owns it is freed before the answer.
            std::string text = error != nullptr ? error->message : "the web view gave no snapshot";
            if (error != nullptr) g_error_free(error);
            return job->answer(text);
          }
          std::optional<std::string> failure = write_scaled(surface, *job);
          cairo_surface_destroy(surface);
          // Comes after the rename, so on success the receiver can open the file at once.
          job->answer(failure);
        },
        job);
  });
}

}  // namespace orvex::shell
