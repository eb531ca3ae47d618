/*
 * Converts visual states and renderer kinds between enumeration values and their spellings. The
 * word arrays, indexed by the value's number, drive the text output, the lenient parsing and the
 * exported description, while strict JSON decoding uses spec tables that repeat the spellings. A
 * new value therefore needs an enumerator, a word at the same position and a spec entry.
 */
#include "visuals/visual_status.h"

#include <array>

#include "contract/registry.h"

namespace orvex::visuals {
namespace {

// The order must match the enumerators: Saved is number 2 and word 2 is "saved". Swapping two
// words would change the meaning of text already stored.
constexpr std::array<std::string_view, 5> kStatusWords = {"draft", "live", "saved", "failed", "archived"};
constexpr std::array<std::string_view, 6> kRendererWords = {"template", "tsx",     "html",
                                                            "mermaid",  "systems", "systems-dynamic"};

// The value whose word is `text`, else the first value (the fallback of stored columns).
template <class E, size_t N>
E parse_lenient(const std::array<std::string_view, N>& words, std::string_view text) {
  // Index 0 is skipped because falling out of the loop gives that value anyway. For statuses,
  // "saved" misses at 1 and matches at 2, giving Saved; "Saved" and "draft" match nothing and give
  // Draft.
  for (size_t i = 1; i < N; ++i) {
    if (words[i] == text) return static_cast<E>(i);
  }
  return static_cast<E>(0);
}

}  // namespace

// A number outside the enumeration makes at() throw std::out_of_range, where plain indexing would
// read past the array. The returned view points at a string literal, so it never dangles.
std::string_view visual_status_text(VisualStatus status) { return kStatusWords.at(static_cast<size_t>(status)); }

std::string_view renderer_kind_text(RendererKind kind) { return kRendererWords.at(static_cast<size_t>(kind)); }

VisualStatus parse_visual_status(std::string_view text) { return parse_lenient<VisualStatus>(kStatusWords, text); }

RendererKind parse_renderer_kind(std::string_view text) { return parse_lenient<RendererKind>(kRendererWords, text); }

const json::EnumSpec<VisualStatus>& visual_status_spec() {
  using S = VisualStatus;
  static const json::EnumSpec<S> spec("VisualStatus", {{"draft", S::Draft},
                                                       {"live", S::Live},
                                                       {"saved", S::Saved},
                                                       {"failed", S::Failed},
                                                       {"archived", S::Archived}});
  return spec;
}

const json::EnumSpec<RendererKind>& renderer_kind_spec() {
  using K = RendererKind;
  static const json::EnumSpec<K> spec("RendererKind", {{"template", K::Template},
                                                       {"tsx", K::Tsx},
                                                       {"html", K::Html},
                                                       {"mermaid", K::Mermaid},
                                                       {"systems", K::Systems},
                                                       {"systems-dynamic", K::SystemsDynamic}});
  return spec;
}

// Without these overloads nlohmann would write an enumeration as its number, so Live would appear
// as 1 and not as "live".
void to_json(nlohmann::json& j, VisualStatus status) { j = std::string(visual_status_text(status)); }
void to_json(nlohmann::ordered_json& j, VisualStatus status) { j = std::string(visual_status_text(status)); }
void from_json(const nlohmann::json& j, VisualStatus& status) { status = visual_status_spec().read(j); }
void to_json(nlohmann::json& j, RendererKind kind) { j = std::string(renderer_kind_text(kind)); }
void to_json(nlohmann::ordered_json& j, RendererKind kind) { j = std::string(renderer_kind_text(kind)); }
void from_json(const nlohmann::json& j, RendererKind& kind) { kind = renderer_kind_spec().read(j); }

void describe_visual_status(contract::CommandRegistry& registry) {
  constexpr std::string_view kModule = "orvex::visuals::models";
  contract::NamedTypeBuilder status = registry.enumeration("VisualStatus", kModule);
  // Words are exported from the array that to_json uses, so the described union and the written
  // text agree.
  for (std::string_view word : kStatusWords) status.word(std::string(word));
  contract::NamedTypeBuilder kind = registry.enumeration("RendererKind", kModule);
  for (std::string_view word : kRendererWords) kind.word(std::string(word));
}

}  // namespace orvex::visuals
