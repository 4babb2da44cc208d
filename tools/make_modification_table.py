#!/usr/bin/env python3
"""Writes the package modification table "modification.tsv" from a UniMod XML file.

One row per modification name and site, in the Name@Site notation the
library settings use:

  Name@X                  on residue X anywhere            (Carbamidomethyl@C)
  Name@Any_N-term         on any peptide N-terminus        (Carbamyl@Any_N-term)
  Name@X^Any_N-term       on a peptide N-terminus at X     (Gln->pyro-Glu@Q^Any_N-term)
  Name@Protein_N-term     on a protein N-terminus          (Acetyl@Protein_N-term)
  Name@X^Protein_N-term   on a protein N-terminus at X     (Acetyl@M^Protein_N-term ...)
  and the C-terminal counterparts (Any_C-term, Protein_C-term).

Columns:
  mod_name          Name@Site
  unimod_id         UniMod accession
  unimod_mass       monoisotopic mass change (Da), as UniMod gives it
  unimod_avge_mass  average mass change (Da)
  composition       elemental change, e.g. H(2)C(2)O(1) (symbols in UniMod's order)
  unimod_modloss    monoisotopic mass of the site's first non-zero neutral loss, else 0
  modloss_composition  its composition, else empty
  classification    UniMod classification of the site
  hidden            1 when UniMod hides the site from default searches

Rows are ordered by accession, then by UniMod's specificity group.

Usage: make_modification_table.py [UNIMOD_XML] [OUTPUT_TSV]
Defaults: /usr/share/openms/CHEMISTRY/unimod.xml and data/consts/modification.tsv
beside this script's folder.
"""
import os
import sys
import xml.etree.ElementTree as ET

NS = "{http://www.unimod.org/xmlns/schema/unimod_2}"
COLUMNS = [
    "mod_name", "unimod_id", "unimod_mass", "unimod_avge_mass", "composition",
    "unimod_modloss", "modloss_composition", "classification", "hidden",
]
POSITIONS = {
    "Anywhere": None,
    "Any N-term": "Any_N-term",
    "Any C-term": "Any_C-term",
    "Protein N-term": "Protein_N-term",
    "Protein C-term": "Protein_C-term",
}


def composition_text(node):
    """Element children as symbol(count) without separators."""
    parts = []
    for el in node.findall(NS + "element"):
        parts.append("{}({})".format(el.get("symbol"), int(el.get("number"))))
    return "".join(parts)


def site_text(site, position):
    term = POSITIONS[position]
    if term is None:
        if site in ("N-term", "C-term"):  # a terminus "anywhere" is any terminus
            return "Any_" + site
        return site
    if site in ("N-term", "C-term"):
        return term
    return site + "^" + term


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    src = argv[1] if len(argv) > 1 else "/usr/share/openms/CHEMISTRY/unimod.xml"
    dst = argv[2] if len(argv) > 2 else os.path.join(here, "..", "data", "consts", "modification.tsv")
    root = ET.parse(src).getroot()
    mods = root.find(NS + "modifications")
    rows = []
    seen = set()
    for mod in mods.findall(NS + "mod"):
        title = mod.get("title")
        accession = int(mod.get("record_id"))
        delta = mod.find(NS + "delta")
        if "\t" in title or "\n" in title:
            raise SystemExit("unexpected white space in title {!r}".format(title))
        specs = mod.findall(NS + "specificity")
        order = sorted(range(len(specs)), key=lambda i: (int(specs[i].get("spec_group", "0")), i))
        for i in order:
            spec = specs[i]
            name = "{}@{}".format(title, site_text(spec.get("site"), spec.get("position")))
            if name in seen:
                print("skipping repeated name", name, file=sys.stderr)
                continue
            seen.add(name)
            loss_mass, loss_comp = "0", ""
            for loss in spec.findall(NS + "NeutralLoss"):
                if float(loss.get("mono_mass")) != 0.0:
                    loss_mass, loss_comp = loss.get("mono_mass"), composition_text(loss)
                    break
            rows.append((accession, [
                name, str(accession), delta.get("mono_mass"), delta.get("avge_mass"),
                composition_text(delta), loss_mass, loss_comp,
                spec.get("classification"), spec.get("hidden"),
            ]))
    rows.sort(key=lambda r: r[0])  # stable: keeps the specificity order
    os.makedirs(os.path.dirname(os.path.abspath(dst)), exist_ok=True)
    with open(dst, "w", encoding="utf-8", newline="\n") as out:
        out.write("\t".join(COLUMNS) + "\n")
        for _, row in rows:
            out.write("\t".join(row) + "\n")
    print("wrote {} rows for {} modifications to {}".format(
        len(rows), len({r[0] for r in rows}), dst), file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv)
