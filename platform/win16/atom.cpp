// Global atoms: one table with reference counts; names compared without regard to case.
#include <strings.h>

#include <cstring>

#include "platform/win16/system.h"

namespace {

constexpr size_t MAX_ATOM_NAME = 255;

// Walks the whole table, so at most one entry may exist per name whatever its case. GlobalAddAtom
// keeps that rule by searching here before it inserts. 0 means no match, as atoms start at 0xC000.
ATOM FindByName(const char* name) {
    for (const auto& [atom, entry] : win16::System().atoms)
        if (strcasecmp(entry.name.c_str(), name) == 0) return atom;
    return 0;
}

bool Usable(const char* name) {
    return name != nullptr && name[0] != 0 && std::strlen(name) <= MAX_ATOM_NAME;
}

}  // namespace

namespace win16 {

int LiveAtoms() {
    return static_cast<int>(System().atoms.size());
}

int AtomReferences(ATOM atom) {
    auto& atoms = System().atoms;
    auto found = atoms.find(atom);
    return found != atoms.end() ? found->second.references : 0;
}

}  // namespace win16

ATOM GlobalAddAtom(LPCSTR name) {
    if (!Usable(name)) return 0;
    win16::SystemState& s = win16::System();
    // The first spelling stays: adding "Sales" and then "SALES" gives the same atom with two
    // references, still named "Sales".
    if (ATOM existing = FindByName(name)) {
        ++s.atoms[existing].references;
        return existing;
    }
    const ATOM atom = win16::TakeHandle(s.atoms, &s.next_atom, 0xC000, 0xFFFF);
    if (atom == 0) return 0;
    s.atoms[atom] = win16::Atom{name, 1};
    return atom;
}

ATOM GlobalFindAtom(LPCSTR name) {
    return Usable(name) ? FindByName(name) : 0;
}

UINT GlobalGetAtomName(ATOM atom, LPSTR buffer, int size) {
    if (buffer == nullptr || size <= 0) return 0;
    // Emptied before the lookup, so an unknown atom leaves an empty string rather than old bytes.
    buffer[0] = 0;
    auto& atoms = win16::System().atoms;
    auto found = atoms.find(atom);
    if (found == atoms.end()) return 0;
    const std::string& name = found->second.name;
    // Cuts a long name to leave room for the NUL: "Sales" with size 4 gives "Sal" and returns 3.
    const size_t n = std::min(name.size(), static_cast<size_t>(size - 1));
    std::memcpy(buffer, name.data(), n);
    buffer[n] = 0;
    return static_cast<UINT>(n);
}

ATOM GlobalDeleteAtom(ATOM atom) {
    auto& atoms = win16::System().atoms;
    auto found = atoms.find(atom);
    // Success is 0; getting the atom back means it was not live.
    if (found == atoms.end()) return atom;
    // Each successful GlobalAddAtom needs its own delete; the name goes with the last reference.
    if (--found->second.references <= 0) atoms.erase(found);
    return 0;
}
