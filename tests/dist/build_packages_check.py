#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# The container image's build installs scripts/packages-build.txt and nothing else. Docker is not
# needed to see whether that is enough: configure the sources as the image's build stage does, and
# ask dpkg which package owns every library, CMake package and program the configuration found.
# Each must be in the list or among what the listed packages depend on (as installed here).
#   build_packages_check.py SOURCE_DIR WORK_DIR
import os
import re
import shlex
import subprocess
import sys

from debian_packages import dependency_closure, dockerfile_stages, installed_packages

source, work = sys.argv[1], sys.argv[2]
# From the first FROM to the next: the stage that builds.
stages = dockerfile_stages(source)
if len(stages) < 2:
    sys.exit("deploy/Dockerfile: no FROM")
build_stage = stages[1]
failures = []

# Its RUN instructions, continuation lines joined: one of them installs what the list names.
runs = [r for r in re.split(r"\n(?=[A-Z]+ )", build_stage.replace("\\\n", " ")) if r.startswith("RUN ")]
if not any("packages-build.txt" in r and "apt-get install" in r for r in runs):
    failures.append("deploy/Dockerfile's build stage does not apt-get install scripts/packages-build.txt")

listed = set()
for line in open(os.path.join(source, "scripts/packages-build.txt"), encoding="utf-8"):
    name = line.split("#", 1)[0].strip()
    if name:
        listed.add(name)

# The build stage's own configure options, taken from its cmake command.
match = re.search(r"RUN cmake -S /src -B /build((?:[^\\\n]|\\\n)*?)(?:&&|\n)", build_stage)
if not match:
    sys.exit("deploy/Dockerfile: no 'RUN cmake -S /src -B /build' in the build stage")
options = [o for o in shlex.split(match.group(1).replace("\\\n", " ")) if o.startswith("-D") or o.startswith("-G")]
if "-G" in options:
    options.remove("-G")
configure = subprocess.run(["cmake", "-S", source, "-B", work, "-G", "Ninja"] + [o for o in options if o != "Ninja"],
                           capture_output=True, text=True)
if configure.returncode != 0:
    sys.exit("the configuration as the image does it failed:\n" + configure.stdout + configure.stderr)

# What the build takes when it is there: the tools of the man pages and icons (the image builds the
# programs only), and the parts of OpenGL that CMake's FindOpenGL looks for beside the one Qt needs.
optional = {"RSVG_CONVERT_EXECUTABLE", "SCDOC_EXECUTABLE", "OPENGL_egl_LIBRARY", "OPENGL_glu_LIBRARY"}
found = {}
for line in open(os.path.join(work, "CMakeCache.txt"), encoding="utf-8"):
    m = re.match(r"^([A-Za-z0-9_]+):(FILEPATH|PATH)=(/.+)$", line.rstrip("\n"))
    if not m or m.group(1) in optional or m.group(1).startswith("CMAKE_INSTALL"):
        continue
    path = m.group(3)
    if path.startswith(source) or path.startswith(work) or path == "/usr/include" or not os.path.exists(path):
        continue
    found[m.group(1)] = path

installed, provides, _ = installed_packages()
closure = dependency_closure(listed, installed, provides)

# One question to dpkg for all: "package[, package]: path" a line. A link through /etc/alternatives
# (/usr/bin/c++ and the like) is asked again as the file it leads to.
def owners(paths):
    answer = subprocess.run(["dpkg", "-S"] + sorted(paths), capture_output=True, text=True).stdout
    result = {}
    for line in answer.splitlines():
        packages, _, path = line.partition(": ")
        result[path] = {re.sub(r":.*", "", p.strip()) for p in packages.split(",")}
    return result


owned = owners(set(found.values()))
unowned = {os.path.realpath(p) for p in found.values() if p not in owned}
owned.update(owners(unowned) if unowned else {})
for name, path in sorted(found.items()):
    packages = owned.get(path) or owned.get(os.path.realpath(path))
    if not packages:
        continue  # made by something other than a package (a file of this machine's own)
    if not packages & closure:
        failures.append(f"{name}={path} comes from {', '.join(sorted(packages))}, which scripts/packages-build.txt "
                        "does not install (nor any package it depends on)")

for failure in failures:
    print("build_packages_check: " + failure)
print(f"build_packages_check: {len(found)} things the configuration found, {len(closure)} packages the list brings")
sys.exit(1 if failures else 0)
