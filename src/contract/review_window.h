// The review window: what the tool loopback server's review capture asks of the desktop's
// window. It resizes the window to a review viewport and back, and photographs what the window's
// web view shows. The window shell implements it; the application shares it as a shared object,
// and a test hands over a fake.
//
// Thread safety: every method may be called from any thread; the shell hops to its own thread
// and waits for the answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace orvex::contract {

/// A size in physical pixels.
struct PixelSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

class ReviewWindow {
 public:
  virtual ~ReviewWindow() = default;

  /// Whether a window with `label` is open.
  virtual bool has_window(std::string_view label) = 0;
  /// The display scale factor of the window. Throws Error when it cannot be read.
  virtual double scale_factor(std::string_view label) = 0;
  /// The window's inner size in physical pixels. Throws Error when it cannot be read.
  virtual PixelSize inner_size(std::string_view label) = 0;
  /// Sets the window's inner size in logical units. Throws Error when the window refuses.
  virtual void set_size(std::string_view label, double width, double height) = 0;
  /// Writes what the window's web view shows as a PNG of exactly `width` x `height` pixels to
  /// `png` (replaced atomically). Throws Error when the snapshot fails.
  virtual void snapshot_png(std::string_view label, const std::filesystem::path& png, std::int64_t width,
                            std::int64_t height) = 0;
  /// The operating-system id of the desktop's own process.
  virtual std::int64_t process_id() = 0;
};

}  // namespace orvex::contract
