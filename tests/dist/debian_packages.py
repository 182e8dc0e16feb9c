# SPDX-License-Identifier: MIT
# What the container image's checks ask of this machine's dpkg and of deploy/Dockerfile, so that
# the build stage's and the run stage's checks read both alike.
import os
import re
import subprocess


def dockerfile_stages(source):
    """deploy/Dockerfile split at its FROM lines: [before the first, first stage, second stage, ...]."""
    dockerfile = open(os.path.join(source, "deploy/Dockerfile"), encoding="utf-8").read()
    return re.split(r"^FROM ", dockerfile, flags=re.MULTILINE)


def _names(text):
    """A dependency or provides field's package names, without architecture or version."""
    return re.sub(r"[:\s].*", "", text.strip())


def installed_packages():
    """The installed packages: {package: [[alternative, ...] per dependency]}, {virtual: [package]},
    and the base set a Debian image always has (Essential, or Priority required)."""
    installed, provides, base = {}, {}, set()
    query = subprocess.run(["dpkg-query", "-W", "-f",
                            "${Package}\t${Status}\t${Pre-Depends}, ${Depends}\t${Provides}\t${Essential}\t${Priority}\n"],
                           capture_output=True, text=True, check=True).stdout
    for row in query.splitlines():
        package, status, depends, provided, essential, priority = row.split("\t")
        if "installed" not in status.split()[-1:]:
            continue
        installed[package] = [[_names(alt) for alt in group.split("|")] for group in depends.split(",") if group.strip()]
        for p in provided.split(","):
            if p.strip():
                provides.setdefault(_names(p), []).append(package)
        if essential == "yes" or priority == "required":
            base.add(package)
    return installed, provides, base


def dependency_closure(listed, installed, provides):
    """The listed packages and everything they depend on, as installed here."""
    closure = set()
    todo = list(listed)
    while todo:
        package = todo.pop()
        for real in [package] + provides.get(package, []):
            if real in closure or real not in installed:
                continue
            closure.add(real)
            for group in installed[real]:
                todo.extend(group)
    return closure
