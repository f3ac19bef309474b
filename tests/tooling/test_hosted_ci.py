"""The hosted wheel builds, which cannot run here, as cibuildwheel itself
selects and configures them from pyproject.toml, at the version that
.github/workflows/wheels.yml pins: every platform's wheels for each Python,
and the Linux ones tested with binary NumPy."""
import dataclasses
import importlib.metadata
import os
import sys
import warnings
from pathlib import Path

import pytest
import yaml

ROOT = Path(__file__).resolve().parents[2]
# Free-threaded builds (cp314t, cp315t) are not among them.
PYTHONS = ["cp310", "cp311", "cp312", "cp313", "cp314", "cp315"]
# The intended wheels: per platform, each architecture with its wheel's
# platform tag in cibuildwheel's build identifiers.
WHEELS = {
    "linux": {"x86_64": "manylinux_x86_64", "aarch64": "manylinux_aarch64"},
    "macos": {"x86_64": "macosx_x86_64", "arm64": "macosx_arm64"},
    "windows": {"AMD64": "win_amd64"},
}


@pytest.fixture(scope="module")
def workflow():
    return yaml.safe_load((ROOT / ".github/workflows/wheels.yml").read_text(encoding="utf-8"))


def uses(step, action):
    return step.get("uses", "").split("@")[0] == action


@pytest.fixture(scope="module")
def pinned_cibuildwheel(workflow):
    """Skips unless the cibuildwheel installed here is the version the
    workflow pins: another version selects and configures differently."""
    steps = workflow["jobs"]["wheels"]["steps"]
    pinned = next(step["uses"] for step in steps if uses(step, "pypa/cibuildwheel")).split("@v")[1]
    try:
        installed = importlib.metadata.version("cibuildwheel")
    except importlib.metadata.PackageNotFoundError:
        installed = None
    if installed != pinned:
        pytest.skip(f"cibuildwheel {pinned}, as the workflow pins, is not installed (it needs Python 3.11)")


@pytest.mark.usefixtures("pinned_cibuildwheel")
@pytest.mark.parametrize("platform", sorted(WHEELS))
def test_cibuildwheel_selects_exactly_the_intended_builds(platform, run_program):
    env = {name: value for name, value in os.environ.items() if not name.startswith("CIBW_")}
    listed = run_program(
        [sys.executable, "-m", "cibuildwheel", "--print-build-identifiers", "--platform", platform],
        cwd=ROOT, env=env, check=True,
    ).stdout.split()
    assert sorted(listed) == sorted(f"{python}-{tag}" for python in PYTHONS for tag in WHEELS[platform].values())


@pytest.mark.usefixtures("pinned_cibuildwheel")
@pytest.mark.parametrize("python", PYTHONS)
def test_linux_wheels_are_tested_in_an_image_with_binary_numpy(python):
    # NumPy has no manylinux2014 wheels from 2.3 on, and none at all for
    # Python 3.14 and 3.15: pip must take the newest wheel the image can run
    # rather than build NumPy from source, and those two need glibc 2.28.
    from cibuildwheel.options import CommandLineArguments, compute_options

    arguments = dataclasses.replace(CommandLineArguments.defaults(), platform="linux", package_dir=ROOT)
    image = "manylinux_2_28" if python in ("cp314", "cp315") else "manylinux2014"
    # cibuildwheel reads its own list of images in the locale's encoding,
    # which the wheels' checks make an error.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", EncodingWarning)
        options = compute_options("linux", arguments, env={})
        builds = {arch: options.build_options(f"{python}-{tag}") for arch, tag in WHEELS["linux"].items()}
    for arch, build in builds.items():
        assert build.manylinux_images[arch].startswith(f"quay.io/pypa/{image}_{arch}@"), build.manylinux_images
        environment = build.test_environment.as_dictionary(prev_environment={})
        assert "numpy" in environment["PIP_ONLY_BINARY"].split(","), environment
