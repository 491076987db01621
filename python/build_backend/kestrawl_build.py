"""The build backend of the kestrawl_vad wheel (PEP 517): the project's own CMake build, for the
interpreter that runs pip, with nothing downloaded.

The wheel holds the package folder kestrawl_vad/ as an install lays it out, plus the libraries it
needs in kestrawl_vad/lib (KestrawlSDK, KestrawlOnnx, the graph reader, the SileroVAD extension,
the bundled ONNX Runtime when the build provisioned it) and the networks in
kestrawl_vad/share/kestrawl-silero-vad/models; its entry_points.txt gives the kestrawl-vad-corpus
command. The module finds the libraries through its run path
($ORIGIN/lib, set by KESTRAWL_PYTHON_WHEEL) and the extension beside KestrawlSDK.

The build folder is build-wheel/<interpreter tag> in the source tree (or $KESTRAWL_WHEEL_BUILD_DIR),
kept between runs, so a second install only rebuilds what changed. config_settings: "jobs"
(parallel compile jobs, default the cores up to 6).
"""

import base64
import csv
import hashlib
import io
import os
import pathlib
import re
import subprocess
import sys
import sysconfig
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
NAME = "kestrawl_vad"
DIST = "kestrawl_vad"


def _version():
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"project\(\s*KestrawlSileroVAD\s+VERSION\s+([0-9.]+)", text)
    if not match:
        raise RuntimeError("cannot find the project version in CMakeLists.txt")
    return match.group(1)


def _tag():
    interpreter = f"cp{sys.version_info.major}{sys.version_info.minor}"
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"{interpreter}-{interpreter}-{platform}"


def _metadata():
    return (f"Metadata-Version: 2.1\nName: kestrawl-vad\nVersion: {_version()}\n"
            "Summary: Silero voice-activity detection from numpy, on the KestrawlSileroVAD engine\n"
            "Requires-Python: >=3.9\nRequires-Dist: numpy\n")


def _wheel_file():
    return f"Wheel-Version: 1.0\nGenerator: kestrawl_build\nRoot-Is-Purelib: false\nTag: {_tag()}\n"


def _entry_points():
    # pip writes the command's script; it runs main() only as the main module, so the corpus
    # runner's spawned workers, which import the main module again, do not run it.
    return "[console_scripts]\nkestrawl-vad-corpus = kestrawl_vad.corpus.command_line:main\n"


def _dist_info():
    return f"{DIST}-{_version()}.dist-info"


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    info = pathlib.Path(metadata_directory) / _dist_info()
    info.mkdir(parents=True, exist_ok=True)
    (info / "METADATA").write_text(_metadata())
    (info / "WHEEL").write_text(_wheel_file())
    (info / "entry_points.txt").write_text(_entry_points())
    return info.name


def _run(*command):
    print("kestrawl_build:", " ".join(map(str, command)), file=sys.stderr, flush=True)
    subprocess.run([str(c) for c in command], check=True, stdout=sys.stderr)


def _build(config_settings):
    jobs = str((config_settings or {}).get("jobs", min(os.cpu_count() or 1, 6)))
    build = pathlib.Path(os.environ.get("KESTRAWL_WHEEL_BUILD_DIR", ROOT / "build-wheel" / _tag()))
    stage = build / "stage"
    _run("cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         "-DKESTRAWL_BUILD_TESTS=OFF", "-DKESTRAWL_BUILD_BENCH=OFF", "-DKESTRAWL_BUILD_PYTHON=ON",
         "-DKESTRAWL_PYTHON_WHEEL=ON", f"-DKESTRAWL_PYTHON={sys.executable}")
    _run("cmake", "--build", build, "-j", jobs)
    _run("cmake", "--install", build, "--prefix", stage)
    return stage


def _wheel_entries(stage):
    """(name in the wheel, bytes) for every file of the wheel but its dist-info."""
    package = stage / "lib" / "python3" / "dist-packages" / NAME
    for path in sorted(package.rglob("*")):
        if path.is_file() and "__pycache__" not in path.parts:
            yield f"{NAME}/{path.relative_to(package).as_posix()}", path.read_bytes()
    # The loader asks for each library by its soname, which the install makes a link: a wheel
    # holds no links, so each soname gets the file's bytes, and the file the links point at stays out.
    lib = stage / "lib"
    targets = {os.path.realpath(p) for p in lib.iterdir() if p.is_symlink()}
    for path in sorted(lib.iterdir()):
        if not path.name.startswith("lib") or ".so" not in path.name or path.is_dir():
            continue
        if not path.is_symlink() and str(path.resolve()) in targets:
            continue
        if path.is_symlink() and not re.search(r"\.so\.\d+$", path.name):
            continue  # the development link libX.so
        if path.name.startswith("libKestrawlPngRenderer"):
            continue  # kestrawl-vad's, for --plot FILE.png: the module draws no picture
        yield f"{NAME}/lib/{path.name}", path.resolve().read_bytes()
    share = stage / "share" / "kestrawl-silero-vad" / "models"
    for path in sorted(share.iterdir()):
        yield f"{NAME}/share/kestrawl-silero-vad/models/{path.name}", path.read_bytes()
    for path in sorted((stage / "share" / "doc" / "kestrawl-silero-vad").iterdir()):
        yield f"{_dist_info()}/licenses/{path.name}", path.read_bytes()


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    stage = _build(config_settings)
    name = f"{DIST}-{_version()}-{_tag()}.whl"
    path = pathlib.Path(wheel_directory) / name
    record = io.StringIO()
    writer = csv.writer(record, lineterminator="\n")
    entries = list(_wheel_entries(stage))
    entries += [(f"{_dist_info()}/METADATA", _metadata().encode()), (f"{_dist_info()}/WHEEL", _wheel_file().encode()),
                (f"{_dist_info()}/entry_points.txt", _entry_points().encode())]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as wheel:
        for arcname, data in entries:
            info = zipfile.ZipInfo(arcname, date_time=(2020, 1, 1, 0, 0, 0))
            # Libraries and the module keep their execute bit.
            info.external_attr = (0o755 if ".so" in arcname else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            writer.writerow([arcname, f"sha256={digest}", len(data)])
        writer.writerow([f"{_dist_info()}/RECORD", "", ""])
        wheel.writestr(f"{_dist_info()}/RECORD", record.getvalue())
    return name
