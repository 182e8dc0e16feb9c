#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# The container image's second stage installs a list of run-time packages and copies programs (and
# ordela-web's TLS shims) from the build. Docker is not needed to see whether the list is enough: ask
# the dynamic linker what each copied file needs, as built here, and dpkg which package owns it. Each
# must be one the stage installs, or one they depend on (as installed here), or part of the base image
# (Essential or Priority required).
#   image_runtime_check.py SOURCE_DIR BIN_DIR
import os
import re
import shlex
import subprocess
import sys

from debian_packages import dependency_closure, dockerfile_stages, installed_packages

source, bin_dir = sys.argv[1], sys.argv[2]
stages = dockerfile_stages(source)
if len(stages) < 3:
    sys.exit("deploy/Dockerfile: no run stage after the build stage")
run_stage = stages[-1].replace("\\\n", " ")
failures = []

# The packages its RUN instructions apt-get install.
listed = set()
for run in re.findall(r"^RUN (.*)$", run_stage, flags=re.MULTILINE):
    for command in re.split(r"&&|\|", run):
        words = shlex.split(command)
        if "apt-get" in words and "install" in words:
            listed.update(w for w in words[words.index("install") + 1:] if not w.startswith("-"))
if not listed:
    sys.exit("deploy/Dockerfile's run stage installs no packages")

# The files it copies from the build's bin folder.
copied = []
for copy in re.findall(r"^COPY --from=build (.*)$", run_stage, flags=re.MULTILINE):
    for source_path in shlex.split(copy)[:-1]:
        copied.append(os.path.join(bin_dir, os.path.basename(source_path)))
missing = [c for c in copied if not os.path.exists(c)]
if missing:
    sys.exit("not built here (build them first): " + ", ".join(missing))

needed = {}
for path in copied:
    ldd = subprocess.run(["ldd", path], capture_output=True, text=True)
    for line in ldd.stdout.splitlines():
        if "not found" in line:
            failures.append(f"{os.path.basename(path)}: {line.strip()}")
            continue
        m = re.search(r"=> (/\S+)", line)
        if m and not m.group(1).startswith(bin_dir):
            needed.setdefault(m.group(1), set()).add(os.path.basename(path))

installed, provides, base = installed_packages()
closure = dependency_closure(listed | base, installed, provides)


def owner(path):
    # Debian 12 merged /lib into /usr/lib: dpkg knows a library by the path its package names.
    candidates = [path, os.path.realpath(path)]
    for c in list(candidates):
        if c.startswith("/usr/lib/"):
            candidates.append(c[len("/usr"):])
        elif c.startswith("/lib/"):
            candidates.append("/usr" + c)
    for c in candidates:
        answer = subprocess.run(["dpkg", "-S", c], capture_output=True, text=True)
        if answer.returncode == 0:
            return {re.sub(r":.*", "", p.strip()) for p in answer.stdout.split(": ", 1)[0].split(",")}
    return set()


for library, users in sorted(needed.items()):
    packages = owner(library)
    if not packages:
        failures.append(f"{library} (needed by {', '.join(sorted(users))}) belongs to no package")
    elif not packages & closure:
        failures.append(f"{library} (needed by {', '.join(sorted(users))}) comes from {', '.join(sorted(packages))}, "
                        "which the image's run stage does not install (nor any package it depends on)")

for failure in failures:
    print("image_runtime_check: " + failure)
print(f"image_runtime_check: {len(copied)} files copied, {len(needed)} libraries they need, "
      f"{len(listed)} packages listed")
sys.exit(1 if failures else 0)
