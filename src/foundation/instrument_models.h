#pragma once
// Instrument classes of whole instrument model names, as run files declare
// them.
#include <optional>
#include <string_view>

namespace karvost::foundation {

// The class of a whole instrument model name as run files declare it ("Q
// Exactive HF-X", "Orbitrap Fusion Lumos", "TripleTOF 6600", "timsTOF
// Pro"), by its family, letter case ignored: the Q Exactive and Exploris
// families QE, the Orbitrap tribrids (Fusion, Lumos, Eclipse, Ascend) and
// the older Orbitrap Elite/Velos Lumos, Astral ThermoTOF, timsTOF models
// timsTOF, SCIEX TOF models (TripleTOF, ZenoTOF, X500) SciexTOF; nullopt
// for anything else.
std::optional<std::string_view> instrument_class_for_model(std::string_view model_name);

}  // namespace karvost::foundation
