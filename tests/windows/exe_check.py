#!/usr/bin/env python3
"""Checks a built Windows program from the Linux side: its embedded manifest,
version resource, subsystem and imported DLLs, and, given the Linux program
built with the same settings, that both print the same usage text.

Usage: exe_check.py EXE VERSION [--linux-program PATH --emulator WINE]
Needs wrestool (icoutils) and x86_64-w64-mingw32-objdump.
"""
import argparse
import os
import struct
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

# DLLs that every supported Windows (10 and 11) ships in System32. Anything
# else (the mingw runtime, libstdc++, winpthread, zlib1) would have to travel
# with the program, which is meant to be one self-contained file.
SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "crypt32.dll", "kernel32.dll", "msvcrt.dll",
    "ntdll.dll", "ole32.dll", "secur32.dll", "shell32.dll", "user32.dll",
    "userenv.dll", "winmm.dll", "ws2_32.dll", "iphlpapi.dll", "normaliz.dll",
    "wldap32.dll", "shlwapi.dll", "gdi32.dll",
}

ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
SETTINGS_2019 = "{http://schemas.microsoft.com/SMI/2019/WindowsSettings}"

args = None


def resource(kind, name):
    return subprocess.run(["wrestool", "-x", "--raw", f"--type={kind}", f"--name={name}", args.exe],
                          check=True, capture_output=True).stdout


def align(offset):
    return (offset + 3) & ~3


def version_strings(raw, start=0, end=None, found=None):
    """The text values of a VS_VERSIONINFO resource, by key. Each block is
    wLength, wValueLength, wType, a UTF-16LE key ending in NUL, padding to
    32 bits, the value (wType 1: wValueLength UTF-16 units, NUL included;
    0: bytes), padding, then its child blocks."""
    found = {} if found is None else found
    end = len(raw) if end is None else end
    offset = start
    while offset + 6 <= end:
        length, value_length, kind = struct.unpack_from("<HHH", raw, offset)
        if length < 6:
            break
        key_end = offset + 6
        while raw[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = raw[offset + 6:key_end].decode("utf-16-le")
        value = align(key_end + 2)
        value_size = value_length * 2 if kind == 1 else value_length
        if kind == 1 and value_length:
            found[key] = raw[value:value + value_size].decode("utf-16-le").rstrip("\0")
        version_strings(raw, align(value + value_size), offset + length, found)
        offset = align(offset + length)
    return found


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, timeout=120, **kwargs)


class WindowsExecutable(unittest.TestCase):
    def test_manifest_runs_as_invoker_in_utf8_with_long_paths(self):
        root = ET.fromstring(resource(24, 1))
        self.assertEqual(root.tag, ASM_V1 + "assembly")
        levels = root.findall(f".//{ASM_V3}requestedExecutionLevel")
        self.assertEqual([e.get("level") for e in levels], ["asInvoker"])
        pages = root.findall(f".//{SETTINGS_2019}activeCodePage")
        self.assertEqual([e.text for e in pages], ["UTF-8"])
        long_paths = root.findall(f".//{SETTINGS_2016}longPathAware")
        self.assertEqual([e.text for e in long_paths], ["true"])

    def test_version_resource_names_the_product_and_the_build_version(self):
        raw = resource(16, 1)
        strings = version_strings(raw)
        self.assertEqual(strings.get("ProductName"), "updater", strings)
        self.assertEqual(strings.get("FileVersion"), args.version, strings)
        major, minor, patch = (int(part) for part in args.version.split("."))
        # VS_FIXEDFILEINFO: signature, struct version, then the file version words.
        fixed = raw.index((0xFEEF04BD).to_bytes(4, "little"))
        words = [int.from_bytes(raw[fixed + 8 + 2 * i:fixed + 10 + 2 * i], "little") for i in range(4)]
        self.assertEqual(words, [minor, major, 0, patch])

    def test_console_program_importing_only_system_dlls(self):
        dump = run(["x86_64-w64-mingw32-objdump", "-p", args.exe], check=True).stdout.decode()
        self.assertIn("Subsystem\t\t00000003\t(Windows CUI)", dump)
        dlls = [line.split(":", 1)[1].strip() for line in dump.splitlines()
                if line.strip().startswith("DLL Name:")]
        print("imports:", " ".join(dlls), file=sys.stderr)
        self.assertIn("KERNEL32.dll", dlls)
        self.assertEqual([d for d in dlls if d.lower() not in SYSTEM_DLLS], [])

    def test_crypto_configuration_is_read_only_from_the_administrators_folder(self):
        # libcrypto reads openssl.cnf from a folder compiled in; on a player's
        # PC it must be one that only administrators can write, never a path
        # of the build machine that any local user could create.
        with open(args.exe, "rb") as program:
            data = program.read()
        texts = {data[data.rfind(b"\0", 0, at) + 1:data.find(b"\0", at)]
                 for at in self.occurrences(data, b"Common Files/SSL")}
        self.assertTrue(texts, "no compiled-in configuration folder found")
        for text in texts:
            self.assertRegex(text, rb'^(OPENSSLDIR: ")?C:/Program Files/Common Files/SSL\b')

    @staticmethod
    def occurrences(data, needle):
        at = data.find(needle)
        while at >= 0:
            yield at
            at = data.find(needle, at + 1)

    def test_usage_text_is_the_linux_programs_byte_for_byte(self):
        if not args.linux_program:
            self.skipTest("no Linux program given (--linux-program)")
        name = os.path.basename(args.exe)
        # Both see the same program name, as the usage text repeats it. Wine
        # hands a program it starts itself its full Windows path; a program
        # that cmd starts gets the command line as typed.
        windows = run([args.emulator, "cmd", "/c", name, "-h"], cwd=os.path.dirname(os.path.abspath(args.exe)))
        linux = run([name, "-h"], executable=args.linux_program)
        self.assertEqual(windows.returncode, linux.returncode)
        self.assertEqual(windows.stdout, linux.stdout)
        self.assertEqual(windows.stderr, linux.stderr)
        self.assertTrue(linux.stderr.startswith(b"Usage"), linux.stderr[:80])


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("version")
    parser.add_argument("--linux-program")
    parser.add_argument("--emulator", default="/usr/lib/wine/wine64")
    args, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v"] + rest)


if __name__ == "__main__":
    main()
