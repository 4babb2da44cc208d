#pragma once
// The spectra model in one include: spectrum and precursor records, the
// spectra-map interface with its flat, canonical and sparse layouts, the XIC
// kernels, runs and experiments, and the layout utilities.
#include "vyx/layouts/array_spectra_map.h"
#include "vyx/layouts/canonical_spectra_map.h"
#include "vyx/layouts/run.h"
#include "vyx/layouts/sparse_spectra_map.h"
#include "vyx/layouts/spectra_map.h"
#include "vyx/layouts/spectrum.h"
#include "vyx/layouts/utils.h"
#include "vyx/layouts/xic_kernels.h"
