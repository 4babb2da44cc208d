#pragma once
// Installs the vendor-file bridges (Thermo raw files, SCIEX WIFF files) into
// the run parsers. Nothing starts here: the .NET runtime and the vendor
// assemblies are loaded on the first use of a vendor run, once per process.
namespace karvost::halvane {

void install_vendor_bridges();

}  // namespace karvost::halvane
