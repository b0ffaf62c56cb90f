#!/usr/bin/python3
"""Checks every resource of a Windows executable: the version record and the
embedded manifest, and nothing else.

Usage: check_windows_resources.py <path to DiradR4ViridaUpdater.rc>
       check_windows_resources.py <path to DiradR4ViridaUpdater.exe> <path to its .manifest>

Given the .rc, builds a tiny executable around it with MinGW-w64 and checks that;
given the program itself (scripts/build-windows.sh), checks it as built, and also
that it is a 64-bit program for the GUI subsystem (no console window).

Needs pefile (python3-pefile); for the .rc also x86_64-w64-mingw32-windres
(binutils-mingw-w64-x86-64) and x86_64-w64-mingw32-gcc (gcc-mingw-w64-x86-64-posix).
A missing tool is a failure, not a skip.
"""

import difflib
import os
import pprint
import shutil
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

WINDRES = "x86_64-w64-mingw32-windres"
GCC = "x86_64-w64-mingw32-gcc"

RT_VERSION = 16
RT_MANIFEST = 24
EN_US = 0x0409

# (type, id, language) of every resource the executable may carry.
EXPECTED_RESOURCES = [(RT_VERSION, 1, EN_US), (RT_MANIFEST, 1, EN_US)]

FIXED_FIELDS = ("Signature", "StrucVersion", "FileVersionMS", "FileVersionLS",
                "ProductVersionMS", "ProductVersionLS", "FileFlagsMask",
                "FileFlags", "FileOS", "FileType", "FileSubtype",
                "FileDateMS", "FileDateLS")

# The whole VS_VERSIONINFO tree as (key, value, children), children in file order.
EXPECTED_VERSION_TREE = (
    "VS_VERSION_INFO",
    {
        "Signature": 0xFEEF04BD,
        "StrucVersion": 0x00010000,
        "FileVersionMS": 0x00010000,
        "FileVersionLS": 0x00000000,
        "ProductVersionMS": 0x00010000,
        "ProductVersionLS": 0x00000000,
        "FileFlagsMask": 0,
        "FileFlags": 0,
        "FileOS": 0,
        "FileType": 0,
        "FileSubtype": 0,
        "FileDateMS": 0,
        "FileDateLS": 0,
    },
    [
        ("StringFileInfo", None, [
            ("040904E4", None, [
                ("FileDescription", "DIRAD R4 VIRIDA Updater", []),
                ("FileVersion", "1.0.0", []),
                ("ProductName", "DIRAD R4 VIRIDA Updater", []),
                ("ProductVersion", "1.0.0", []),
            ]),
        ]),
        ("VarFileInfo", None, [
            ("Translation", [0x0409, 0x04E4], []),
        ]),
    ],
)

ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"

EXPECTED_EXECUTION_LEVEL = {"level": "asInvoker", "uiAccess": "false"}
EXPECTED_DEPENDENCY = {
    "type": "win32",
    "name": "Microsoft.Windows.Common-Controls",
    "version": "6.0.0.0",
    "processorArchitecture": "*",
    "publicKeyToken": "6595b64144ccf1df",
    "language": "*",
}


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def expect(what, got, want):
    if got != want:
        diff = difflib.unified_diff(pprint.pformat(want).splitlines(),
                                    pprint.pformat(got).splitlines(),
                                    "expected", "found", lineterm="")
        fail(what + "\n" + "\n".join(diff))


def align4(offset):
    return (offset + 3) & ~3


def parse_version_node(data, offset, end):
    """Reads one VS_VERSIONINFO-style node; returns ((key, value, children), next offset)."""
    if offset + 6 > end:
        fail(f"version node header at {offset} runs past its parent (ends at {end})")
    length, value_length, value_type = struct.unpack_from("<HHH", data, offset)
    node_end = offset + length
    if length < 6 or node_end > end:
        fail(f"version node at {offset} has length {length}, past its parent (ends at {end})")

    key_start = offset + 6
    key_stop = key_start
    while data[key_stop:key_stop + 2] != b"\0\0":
        key_stop += 2
        if key_stop + 2 > node_end:
            fail(f"unterminated key in version node at {offset}")
    key = data[key_start:key_stop].decode("utf-16-le")

    pos = align4(key_stop + 2)
    if value_length == 0:
        value = None
    elif value_type == 1:  # text: length counted in UTF-16 units
        raw = data[pos:pos + 2 * value_length]
        value = raw.decode("utf-16-le").rstrip("\0")
        pos += 2 * value_length
    else:  # binary: length counted in bytes
        raw = data[pos:pos + value_length]
        if key == "VS_VERSION_INFO":
            if value_length != 4 * len(FIXED_FIELDS):
                fail(f"fixed file info is {value_length} bytes, want {4 * len(FIXED_FIELDS)}")
            value = dict(zip(FIXED_FIELDS, struct.unpack("<13I", raw)))
        else:
            value = list(struct.unpack(f"<{value_length // 2}H", raw))
        pos += value_length
    if pos > node_end:
        fail(f"value of version node '{key}' runs past the node's end")

    children = []
    pos = align4(pos)
    while pos < node_end:
        child, pos = parse_version_node(data, pos, node_end)
        children.append(child)
        pos = align4(pos)
    return (key, value, children), node_end


def build_executable(rc_path, work):
    for tool in (WINDRES, GCC):
        if shutil.which(tool) is None:
            fail(f"{tool} not found; install binutils-mingw-w64-x86-64 and "
                 "gcc-mingw-w64-x86-64-posix")
    res_obj = os.path.join(work, "resources.o")
    main_c = os.path.join(work, "main.c")
    exe = os.path.join(work, "probe.exe")
    with open(main_c, "w") as f:
        f.write("int main(void) { return 0; }\n")
    for cmd in ([WINDRES, "-O", "coff", "-i", rc_path, "-o", res_obj],
                [GCC, "-o", exe, main_c, res_obj]):
        run = subprocess.run(cmd, capture_output=True, text=True)
        if run.returncode != 0:
            fail(f"{' '.join(cmd)} exited {run.returncode}\n{run.stdout}{run.stderr}")
    return exe


def read_resources(pe):
    """Returns [(type, id, language, bytes)] in directory order."""
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return []
    found = []
    for rtype in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for rid in rtype.directory.entries:
            for lang in rid.directory.entries:
                blob = pe.get_data(lang.data.struct.OffsetToData, lang.data.struct.Size)
                type_key = rtype.id if rtype.name is None else str(rtype.name)
                id_key = rid.id if rid.name is None else str(rid.name)
                found.append((type_key, id_key, lang.id, blob))
    return found


def check_manifest(blob, manifest_path):
    with open(manifest_path, "rb") as f:
        expect("embedded manifest bytes equal " + manifest_path, blob, f.read())

    root = ET.fromstring(blob)
    expect("manifest root element", root.tag, ASM_V1 + "assembly")
    expect("manifestVersion", root.get("manifestVersion"), "1.0")
    expect("manifest top-level elements", [child.tag for child in root],
           [ASM_V3 + "trustInfo", ASM_V1 + "dependency"])

    levels = root.findall(f"{ASM_V3}trustInfo/{ASM_V3}security/"
                          f"{ASM_V3}requestedPrivileges/{ASM_V3}requestedExecutionLevel")
    expect("requestedExecutionLevel attributes", [e.attrib for e in levels],
           [EXPECTED_EXECUTION_LEVEL])

    identities = root.findall(f"{ASM_V1}dependency/{ASM_V1}dependentAssembly/"
                              f"{ASM_V1}assemblyIdentity")
    expect("dependency count", len(root.findall(ASM_V1 + "dependency")), 1)
    expect("dependent assembly identities", [e.attrib for e in identities],
           [EXPECTED_DEPENDENCY])


def check_program_header(pe, pefile):
    expect("machine", pe.FILE_HEADER.Machine, pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"])
    expect("subsystem", pe.OPTIONAL_HEADER.Subsystem,
           pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"])


def main():
    if len(sys.argv) == 2 and sys.argv[1].endswith(".rc"):
        rc_path = os.path.abspath(sys.argv[1])
        exe_path = None
        manifest_path = os.path.join(os.path.dirname(rc_path), "DiradR4ViridaUpdater.manifest")
    elif len(sys.argv) == 3 and sys.argv[1].endswith(".exe"):
        exe_path, manifest_path = sys.argv[1], sys.argv[2]
    else:
        fail("usage: check_windows_resources.py <path to .rc> | <path to .exe> <path to .manifest>")

    try:
        import pefile
    except ImportError:
        fail(f"Python module pefile not found for {sys.executable}; install python3-pefile")

    if exe_path is None:
        with tempfile.TemporaryDirectory() as work:
            with open(build_executable(rc_path, work), "rb") as f:
                pe = pefile.PE(data=f.read())
    else:
        if not os.path.isfile(exe_path):
            fail(f"{exe_path} not found")
        pe = pefile.PE(exe_path)
        check_program_header(pe, pefile)
    resources = read_resources(pe)

    expect("resources (type, id, language)",
           sorted((t, i, l) for t, i, l, _ in resources), EXPECTED_RESOURCES)
    blobs = {t: blob for t, _, _, blob in resources}

    version_blob = blobs[RT_VERSION]
    tree, used = parse_version_node(version_blob, 0, len(version_blob))
    expect("bytes after the version record", version_blob[align4(used):], b"")
    expect("version record", tree, EXPECTED_VERSION_TREE)

    check_manifest(blobs[RT_MANIFEST], manifest_path)
    print("windows resources: all fields as expected")


if __name__ == "__main__":
    main()
