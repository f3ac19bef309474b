"""Imported at the start of every Windows Python that tools/check-wheel
runs under wine (site imports sitecustomize from the test site directory),
child interpreters included. It fills two gaps of wine 8, and does nothing
elsewhere: on Windows itself, or on a wine that has what is missing.

- The platform module asks Windows Management Instrumentation for the
  system's version through the _wmi module (Python 3.12 on), whose query
  calls VariantToString of propsys.dll, which wine 8 leaves unimplemented:
  the process ends ("unimplemented function propsys.dll.VariantToString").
  pytest's header and hypothesis both ask. Without _wmi the platform module
  reads the version from the registry instead.
- NumPy's import calls crealf, cimagf, cimag, creall and cimagl of the C
  runtime (ucrtbase.dll), which wine 8 lists but leaves unimplemented: each
  is a placeholder that ends the process when called, past any exception
  handler. A placeholder is known by its code, which loads the names of its
  DLL and its function and calls wine's report of a missing function; each
  one found is overwritten with the few instructions the function is. The C
  runtime's complex numbers are a pair of floating-point parts, real first,
  passed in a register when 8 bytes long (two floats) and by address when
  16 (two doubles; long double is double), the result in xmm0.
"""
import ctypes
import struct
import sys

PAGE_EXECUTE_READWRITE = 0x40

# The functions and the x86-64 code of each.
COMPLEX_PARTS = {
    "crealf": b"\x66\x0f\x6e\xc1\xc3",  # movd xmm0, ecx; ret
    "cimagf": b"\x48\xc1\xe9\x20\x66\x0f\x6e\xc1\xc3",  # shr rcx, 32; movd xmm0, ecx; ret
    "cimag": b"\xf2\x0f\x10\x41\x08\xc3",  # movsd xmm0, [rcx + 8]; ret
    "creall": b"\xf2\x0f\x10\x01\xc3",  # movsd xmm0, [rcx]; ret
    "cimagl": b"\xf2\x0f\x10\x41\x08\xc3",  # movsd xmm0, [rcx + 8]; ret
}
# Wine's placeholder for DLL!function: sub rsp, 0x28; lea rcx, "DLL";
# lea rdx, "function"; call (24 bytes with padding). The two lea's operands
# are 32-bit offsets from the end of their instructions.
PLACEHOLDER = struct.Struct("<4s3si3siBi")
PLACEHOLDER_CODE = (b"\x48\x83\xec\x28", b"\x48\x8d\x0d", b"\x48\x8d\x15", 0xE8)


def under_wine():
    return hasattr(ctypes.WinDLL("ntdll"), "wine_get_version")


def is_placeholder(address, dll, name):
    sub, lea_dll, dll_offset, lea_name, name_offset, call, _ = PLACEHOLDER.unpack(
        ctypes.string_at(address, PLACEHOLDER.size))
    return (
        (sub, lea_dll, lea_name, call) == PLACEHOLDER_CODE
        and ctypes.string_at(address + 11 + dll_offset) == dll.encode()
        and ctypes.string_at(address + 18 + name_offset) == name.encode()
    )


def overwrite(address, code):
    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    kernel32.VirtualProtect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_uint32,
                                        ctypes.POINTER(ctypes.c_uint32)]
    old = ctypes.c_uint32()
    if not kernel32.VirtualProtect(address, len(code), PAGE_EXECUTE_READWRITE, ctypes.byref(old)):
        raise ctypes.WinError(ctypes.get_last_error())
    ctypes.memmove(address, code, len(code))
    kernel32.VirtualProtect(address, len(code), old.value, ctypes.byref(old))


def fill_in_complex_parts():
    ucrtbase = ctypes.CDLL("ucrtbase")
    for name, code in COMPLEX_PARTS.items():
        address = ctypes.cast(getattr(ucrtbase, name), ctypes.c_void_p).value
        if is_placeholder(address, "ucrtbase.dll", name):
            overwrite(address, code)


if sys.platform == "win32" and under_wine():
    sys.modules["_wmi"] = None
    fill_in_complex_parts()
