"""The configuration of the hosted wheel builds, which cannot run here: the
workflow in .github/workflows/wheels.yml and cibuildwheel's build selection
in pyproject.toml name every platform's wheels, and the sdist."""
import dataclasses
import importlib.metadata
import os
import sys
import warnings
from pathlib import Path

import pytest
import yaml

try:
    import tomllib
except ImportError:  # Python 3.10: pytest brings tomli
    import tomli as tomllib

ROOT = Path(__file__).resolve().parents[1]
# Free-threaded builds (cp314t, cp315t) are not among them.
PYTHONS = ["cp310", "cp311", "cp312", "cp313", "cp314", "cp315"]
# The intended wheels: per platform, each architecture with its wheel's
# platform tag in cibuildwheel's build identifiers.
WHEELS = {
    "linux": {"x86_64": "manylinux_x86_64", "aarch64": "manylinux_aarch64"},
    "macos": {"x86_64": "macosx_x86_64", "arm64": "macosx_arm64"},
    "windows": {"AMD64": "win_amd64"},
}
# A runner's label names its system, and the arm ones say so.
RUNNER_SYSTEM = {"linux": "ubuntu-", "macos": "macos-", "windows": "windows-"}
ARM = {"aarch64", "arm64"}
# Runner images the hosts have retired: a job asking for one never starts.
RETIRED_RUNNERS = {
    "ubuntu-18.04", "ubuntu-20.04",
    "macos-10.15", "macos-11", "macos-12", "macos-13", "macos-13-xlarge", "macos-14", "macos-14-large",
    "windows-2016", "windows-2019",
}
# The first major version of each action still supported by the hosts.
CURRENT_ACTIONS = {"actions/checkout": 7, "actions/upload-artifact": 7, "pypa/cibuildwheel": 4}


@pytest.fixture(scope="module")
def workflow():
    return yaml.safe_load((ROOT / ".github/workflows/wheels.yml").read_text(encoding="utf-8"))


@pytest.fixture(scope="module")
def pyproject():
    return tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))


def uses(step, action):
    return step.get("uses", "").split("@")[0] == action


def test_each_wheel_is_built_on_a_runner_of_its_own_platform(workflow):
    job = workflow["jobs"]["wheels"]
    matrix = job["strategy"]["matrix"]["include"]
    built = {(entry["platform"], entry["arch"]) for entry in matrix}
    assert built == {(platform, arch) for platform, archs in WHEELS.items() for arch in archs}
    assert len(matrix) == len(built)
    for entry in matrix:
        runner = entry["runner"]
        assert runner.startswith(RUNNER_SYSTEM[entry["platform"]]), entry
        # ARM Linux runners carry -arm; macOS from 14 on is arm64, and the
        # Intel one says -intel.
        on_arm = runner.endswith("-arm") or (runner.startswith("macos-") and not runner.endswith("-intel"))
        assert on_arm == (entry["arch"] in ARM), entry
        assert runner not in RETIRED_RUNNERS, entry
    assert job["runs-on"] == "${{ matrix.runner }}"


def test_every_action_is_a_supported_major_version(workflow):
    steps = [step for job in workflow["jobs"].values() for step in job["steps"] if "uses" in step]
    assert {step["uses"].split("@")[0] for step in steps} == set(CURRENT_ACTIONS)
    for step in steps:
        action, version = step["uses"].split("@")
        assert int(version.lstrip("v").split(".")[0]) >= CURRENT_ACTIONS[action], step


def test_cibuildwheel_builds_the_runners_own_architecture_and_uploads(workflow):
    steps = workflow["jobs"]["wheels"]["steps"]
    build = [step for step in steps if uses(step, "pypa/cibuildwheel")]
    assert len(build) == 1
    assert build[0]["uses"].split("@")[1], "the action's version is pinned"
    assert build[0]["env"] == {"CIBW_PLATFORM": "${{ matrix.platform }}", "CIBW_ARCHS": "${{ matrix.arch }}"}
    upload = [step for step in steps if uses(step, "actions/upload-artifact")]
    assert [step["with"]["path"] for step in upload] == ["wheelhouse/*.whl"]
    assert steps.index(build[0]) < steps.index(upload[0])


def test_sdist_is_built_checked_and_uploaded(workflow):
    steps = workflow["jobs"]["sdist"]["steps"]
    runs = [step.get("run") for step in steps]
    # twine check: the metadata PyPI would refuse or render badly.
    assert runs.index("pipx run build --sdist") < runs.index("pipx run twine check --strict dist/*.tar.gz")
    upload = [index for index, step in enumerate(steps) if uses(step, "actions/upload-artifact")]
    assert [steps[index]["with"]["path"] for index in upload] == ["dist/*.tar.gz"]
    assert runs.index("pipx run twine check --strict dist/*.tar.gz") < upload[0]


def test_pyproject_names_the_workflows_architectures(pyproject):
    config = pyproject["tool"]["cibuildwheel"]
    for platform, archs in WHEELS.items():
        assert sorted(config[platform]["archs"]) == sorted(archs), platform
    assert config["test-extras"] == ["test"]
    assert config["test-command"] == "pytest {project}/tests"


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
