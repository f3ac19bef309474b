"""dll_exports.py DLL DEF: writes the module-definition file DEF that lists
every name the Windows DLL exports, for zig dlltool to make the DLL's import
library from. Names whose address lies outside the DLL's code (the type
objects, the exception classes, None) are marked DATA: their import library
entries then give only the __imp_ pointer that the headers' dllimport
declarations read through, never a call thunk.

A Portable Executable starts with an MS-DOS header whose field at 0x3C gives
the offset of the PE signature; the COFF header and the optional header
follow it, and the optional header's first data directory locates the export
directory by its relative virtual address (RVA), which the section table maps
to a place in the file.
"""
import struct
import sys
from pathlib import Path

AMD64 = 0x8664
PE32_PLUS = 0x20B
SECTION_CODE = 0x20
SECTION_EXECUTE = 0x20000000


class PortableExecutable:
    def __init__(self, data):
        self.data = data
        pe = self.unpack("<I", 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a Portable Executable: no PE signature")
        machine, sections, optional_size = self.unpack("<HH12xH", pe + 4)
        if machine != AMD64:
            raise ValueError(f"not an x86-64 Portable Executable (machine {machine:#x})")
        optional = pe + 24
        if self.unpack("<H", optional)[0] != PE32_PLUS:
            raise ValueError("not a 64-bit Portable Executable (PE32+)")
        # The data directories follow 112 bytes of PE32+ optional header;
        # the first is the export table's.
        self.export_rva, self.export_size = self.unpack("<II", optional + 112)
        self.sections = [
            self.unpack("<8xIIII12xI", table)
            for table in range(optional + optional_size, optional + optional_size + 40 * sections, 40)
        ]

    def unpack(self, layout, offset):
        return struct.unpack_from(layout, self.data, offset)

    def section(self, rva):
        """(virtual size, virtual address, raw size, raw offset, flags) of
        the section holding rva."""
        for section in self.sections:
            size, address = section[0], section[1]
            if address <= rva < address + max(size, section[2]):
                return section
        raise ValueError(f"RVA {rva:#x} lies in no section")

    def offset(self, rva):
        _, address, _, raw_offset, _ = self.section(rva)
        return rva - address + raw_offset

    def string(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")

    def is_code(self, rva):
        return bool(self.section(rva)[4] & (SECTION_CODE | SECTION_EXECUTE))

    def exports(self):
        """(name, is data) for every export with a name, in the table's order."""
        if not self.export_size:
            raise ValueError("the DLL exports nothing")
        functions, names, address_table, name_table, ordinal_table = self.unpack(
            "<20xIIIII", self.offset(self.export_rva))
        addresses = self.unpack(f"<{functions}I", self.offset(address_table))
        name_rvas = self.unpack(f"<{names}I", self.offset(name_table))
        ordinals = self.unpack(f"<{names}H", self.offset(ordinal_table))
        for name_rva, ordinal in zip(name_rvas, ordinals):
            rva = addresses[ordinal]
            # An address inside the export table itself forwards the name to
            # another DLL's function.
            forwarded = self.export_rva <= rva < self.export_rva + self.export_size
            yield self.string(name_rva), not forwarded and not self.is_code(rva)


def main(dll, definition):
    image = PortableExecutable(Path(dll).read_bytes())
    lines = [f"LIBRARY {Path(dll).name}", "EXPORTS"]
    lines += [f"    {name} DATA" if data else f"    {name}" for name, data in image.exports()]
    Path(definition).write_text("\n".join(lines) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main(*sys.argv[1:])
