/*
 * Builds the source text of a TSX module from a visual record by plain concatenation. Each value
 * is escaped for the place it lands in: comment_text for the header comment, JSON quoting or
 * dumping for the exports. The generated code then refers to those exports by name, so no record
 * value is pasted into its logic.
 */
#include "visual_registry/tsx_stub.h"

#include "core/json.h"

namespace orvex::visual_registry {
namespace {

// Text placed inside the header's block comment, kept on its line and inside the comment.
std::string comment_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '*' && i + 1 < text.size() && text[i + 1] == '/') {
      out += "*\\/";
      ++i;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string default_tsx_stub(const visuals::VisualRecord& visual) {
  const std::string id = json::quote(visual.id);
  const std::string template_id = json::quote(visual.template_id);
  std::string out;
  out += "/** Auto-saved Orvex visual instance.\n";
  out += " * visualId: " + comment_text(visual.id) + "\n";
  out += " * templateId: " + comment_text(template_id) + "\n";
  out += " * title: " + comment_text(visual.title) + "\n";
  out += " */\n";
  out += "import { lazy, Suspense } from \"react\";\n";
  out += "import { getShellImporter } from \"@orvex/visuals/registry\";\n";
  out += "\n";
  out += "export const visualId = " + id + ";\n";
  out += "export const templateId = " + template_id + ";\n";
  out += "export const title = " + json::quote(visual.title) + ";\n";
  out += "export const bindings = " + json::dump_pretty(visual.bindings) + " as const;\n";
  out += "\n";
  out += "const Shell = lazy(async () => {\n";
  out += "  const importer = getShellImporter(templateId);\n";
  out += "  if (!importer) throw new Error(`Template ${templateId} has no TSX shell`);\n";
  out += "  const module = await importer();\n";
  // React's lazy needs an object with a `default` component; a shell module may export it as
  // `Shell` or as its default.
  out += "  return { default: module.Shell ?? module.default };\n";
  out += "});\n";
  out += "\n";
  out += "export default function VisualInstance(props: Record<string, unknown>) {\n";
  // The props are spread last, so a `title` or `bindings` passed by the page replaces the saved
  // one.
  out += "  return <Suspense fallback={<div role=\"status\">Loading visual\u2026</div>}><Shell title={title} "
         "bindings={bindings} {...props} /></Suspense>;\n";
  out += "}\n";
  return out;
}

}  // namespace orvex::visual_registry
