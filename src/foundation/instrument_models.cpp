/*
 * Maps a free-form model name to an instrument class by searching the lower-cased text for family
 * words, first match wins.
 */
#include "foundation/instrument_models.h"

#include <cctype>
#include <string>

namespace karvost::foundation {

std::optional<std::string_view> instrument_class_for_model(std::string_view model_name) {
  std::string text(model_name);
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto has = [&](std::string_view word) { return text.find(word) != std::string::npos; };
  // Most specific first: an "Orbitrap Astral" is no tribrid, a "timsTOF" no
  // SCIEX instrument.
  if (has("astral")) return "ThermoTOF";
  if (has("timstof")) return "timsTOF";
  if (has("tripletof") || has("zenotof") || has("x500") || has("sciex")) return "SciexTOF";
  if (has("exactive") || has("exploris")) return "QE";
  if (has("lumos") || has("fusion") || has("eclipse") || has("ascend") || has("tribrid")) return "Lumos";
  // Whole phrases are needed here: a plain "LTQ Velos" matches none of them and gives nullopt,
  // while "LTQ Orbitrap XL" gives Lumos.
  if (has("orbitrap elite") || has("orbitrap velos") || has("ltq orbitrap")) return "Lumos";
  return std::nullopt;
}

}  // namespace karvost::foundation
