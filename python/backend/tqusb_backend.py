# SPDX-License-Identifier: MIT
"""The build backend of the Python module tqusb (PEP 517 and PEP 660).

The module is pure Python, and its wheel is a zip file of the package, its
metadata and the licence, which the standard library writes alone. So pip
builds it offline in any environment, also in a fresh virtual environment
that has setuptools but no wheel package, with or without build isolation:

    pip install ./python
    pip install --no-build-isolation ./python
    pip install -e ./python                   # the source tree, editable

The metadata come from the [project] table of pyproject.toml (read with
tomllib, or tomli before Python 3.11). A key this backend does not know is
refused rather than left out of the metadata.

Run as a program, it writes the metadata of an installation that was not
made from a wheel (cmake --install, the Debian package), so that
importlib.metadata finds the distribution there too:

    python3 backend/tqusb_backend.py --dist-info DIR    (in python/)
"""

import base64
import hashlib
import io
import os
import re
import sys
import tarfile
import time
import zipfile

try:
    import tomllib as _toml
except ImportError:  # Python before 3.11
    import tomli as _toml

_KNOWN_KEYS = {
    "name",
    "version",
    "description",
    "readme",
    "requires-python",
    "license",
    "authors",
    "maintainers",
    "keywords",
    "classifiers",
    "urls",
    "dependencies",
}
_PACKAGE = "tqusb"
_LICENSE = "LICENSE"
_TAG = "py3-none-any"


class _Project:
    """The project in the directory `root`: metadata and files."""

    def __init__(self, root):
        self.root = root
        with open(os.path.join(root, "pyproject.toml"), "rb") as f:
            project = _toml.load(f).get("project", {})
        unknown = sorted(set(project) - _KNOWN_KEYS)
        if unknown or "dynamic" in project:
            raise ValueError(
                "pyproject.toml: [project] keys that tqusb_backend does not write: "
                + ", ".join(unknown or ["dynamic"])
            )
        self.meta = project
        self.name = project["name"]
        self.version = project["version"]
        # The distribution name in file names (binary distribution format).
        self.dist = re.sub(r"[-_.]+", "_", self.name).lower()
        self.dist_info = "%s-%s.dist-info" % (self.dist, self.version)

    def read(self, relative):
        with open(os.path.join(self.root, relative), "rb") as f:
            return f.read()

    def metadata(self, license_file=True):
        """METADATA (core metadata 2.1) as bytes."""
        m = self.meta
        lines = [
            ("Metadata-Version", "2.1"),
            ("Name", self.name),
            ("Version", self.version),
        ]
        if "description" in m:
            lines.append(("Summary", m["description"]))
        for role, field in (("authors", "Author"), ("maintainers", "Maintainer")):
            people = m.get(role, [])
            names = [p["name"] for p in people if "name" in p and "email" not in p]
            mails = [
                ("%s <%s>" % (p["name"], p["email"])) if "name" in p else p["email"]
                for p in people
                if "email" in p
            ]
            if names:
                lines.append((field, ", ".join(names)))
            if mails:
                lines.append((field + "-email", ", ".join(mails)))
        license_ = m.get("license", {})
        if "text" in license_:
            lines.append(("License", license_["text"]))
        if m.get("keywords"):
            lines.append(("Keywords", ",".join(m["keywords"])))
        for c in m.get("classifiers", []):
            lines.append(("Classifier", c))
        for label, url in m.get("urls", {}).items():
            lines.append(("Project-URL", "%s, %s" % (label, url)))
        if "requires-python" in m:
            lines.append(("Requires-Python", m["requires-python"]))
        for d in m.get("dependencies", []):
            lines.append(("Requires-Dist", d))
        if license_file:
            lines.append(("License-File", _LICENSE))
        body = ""
        readme = m.get("readme")
        if readme is not None:
            if isinstance(readme, str):
                readme = {"file": readme}
            kind = readme.get("content-type")
            if kind is None:
                kind = "text/markdown" if readme["file"].endswith(".md") else "text/plain"
            lines.append(("Description-Content-Type", kind))
            body = self.read(readme["file"]).decode("utf-8")
        for _, value in lines:
            if "\n" in value:
                raise ValueError("pyproject.toml: a metadata value holds a line break: %r" % value)
        text = "".join("%s: %s\n" % kv for kv in lines) + "\n" + body
        return text.encode("utf-8")

    def package_files(self):
        """(path in the wheel, path on disk) of the package's sources."""
        found = []
        top = os.path.join(self.root, _PACKAGE)
        for directory, subdirs, files in os.walk(top):
            subdirs[:] = sorted(d for d in subdirs if d != "__pycache__")
            for f in sorted(files):
                if f.endswith(".py") or f == "py.typed":
                    disk = os.path.join(directory, f)
                    found.append((os.path.relpath(disk, self.root).replace(os.sep, "/"), disk))
        if not found:
            raise ValueError("no %s/*.py below %s" % (_PACKAGE, self.root))
        return found

    def dist_info_files(self, wheel=True):
        """The dist-info of a wheel; else (an installation made otherwise)
        only METADATA, which is what importlib.metadata reads."""
        files = [("METADATA", self.metadata(license_file=wheel))]
        if wheel:
            files.append(
                (
                    "WHEEL",
                    (
                        "Wheel-Version: 1.0\nGenerator: tqusb_backend\n"
                        "Root-Is-Purelib: true\nTag: %s\n" % _TAG
                    ).encode(),
                )
            )
            files.append(("top_level.txt", (_PACKAGE + "\n").encode()))
            files.append((_LICENSE, self.read(_LICENSE)))
        return [(self.dist_info + "/" + n, data) for n, data in files]


def _epoch():
    """The time stamp of every file: SOURCE_DATE_EPOCH when set, else the
    start of 1980 (the earliest a zip file holds), so that a build can be
    repeated bit for bit."""
    return max(int(os.environ.get("SOURCE_DATE_EPOCH", "0")), 315532800)


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d\n" % (name, digest, len(data))


def _write_wheel(directory, project, entries):
    """A wheel of `entries` (name, bytes) and the dist-info, with its RECORD."""
    entries = list(entries) + project.dist_info_files()
    record_name = project.dist_info + "/RECORD"
    record = "".join(_record_line(n, d) for n, d in entries) + record_name + ",,\n"
    entries.append((record_name, record.encode()))
    name = "%s-%s-%s.whl" % (project.dist, project.version, _TAG)
    path = os.path.join(directory, name)
    when = time.gmtime(_epoch())[:6]
    # Written aside and renamed, so that no partial wheel is left behind.
    with zipfile.ZipFile(path + ".part", "w", zipfile.ZIP_DEFLATED) as z:
        for n, data in entries:
            info = zipfile.ZipInfo(n, when)
            info.external_attr = 0o100644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    os.replace(path + ".part", path)
    return name


def _write_dist_info(directory, project, **kinds):
    for n, data in project.dist_info_files(**kinds):
        target = os.path.join(directory, n)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data)
    return project.dist_info


# ---- PEP 517


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return _write_dist_info(metadata_directory, _Project(os.getcwd()))


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project = _Project(os.getcwd())
    files = [(n, project.read(n)) for n, _ in project.package_files()]
    return _write_wheel(wheel_directory, project, files)


def build_sdist(sdist_directory, config_settings=None):
    project = _Project(os.getcwd())
    base = "%s-%s" % (project.dist, project.version)
    files = ["pyproject.toml", _LICENSE, "backend/tqusb_backend.py"]
    readme = project.meta.get("readme")
    if readme is not None:
        files.append(readme if isinstance(readme, str) else readme["file"])
    entries = [(n, project.read(n)) for n in files]
    entries += [(n, project.read(n)) for n, _ in project.package_files()]
    entries.append(("PKG-INFO", project.metadata(license_file=True)))
    name = base + ".tar.gz"
    path = os.path.join(sdist_directory, name)
    with open(path + ".part", "wb") as raw:
        with tarfile.open(fileobj=raw, mode="w:gz", format=tarfile.PAX_FORMAT) as tar:
            for n, data in sorted(entries):
                info = tarfile.TarInfo(base + "/" + n)
                info.size = len(data)
                info.mode = 0o644
                info.mtime = _epoch()
                tar.addfile(info, io.BytesIO(data))
    os.replace(path + ".part", path)
    return name


# ---- PEP 660: an editable install puts the source directory on sys.path


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_editable(metadata_directory, config_settings=None):
    return prepare_metadata_for_build_wheel(metadata_directory, config_settings)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    project = _Project(os.getcwd())
    project.package_files()  # refuses a tree without the package
    pth = (os.path.abspath(project.root) + "\n").encode()
    return _write_wheel(wheel_directory, project, [("__editable__.%s.pth" % project.dist, pth)])


def _main(argv):
    if len(argv) != 3 or argv[1] != "--dist-info":
        sys.stderr.write("usage: tqusb_backend.py --dist-info DIRECTORY  (run in python/)\n")
        return 2
    project = _Project(os.getcwd())
    print(_write_dist_info(argv[2], project, wheel=False))
    return 0


if __name__ == "__main__":
    sys.exit(_main(sys.argv))
