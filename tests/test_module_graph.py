"""Every extension module loads, and every name a module reads from its own attributes when it runs
is there once it has: a renamed or dropped function fails here instead of in a user's call. The
names come from the table in src/common/modules.hpp, which is checked against the sources."""
import importlib
import re
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parents[1] / "src"
TABLE_HEADER = SRC / "common" / "modules.hpp"
LITERALS = r'(?:\s*"[^"]*")+'  # adjacent string literals, as a formatter may split one


def _words(literals):
    return "".join(re.findall(r'"([^"]*)"', literals)).split()


def _table(name, fields):
    body = TABLE_HEADER.read_text().split(f"{name}[] = {{", 1)[1].split("\n};", 1)[0]
    entry = r"\{\s*" + r"\s*,".join([f"({LITERALS})"] * fields) + r"\s*\}"
    rows = re.findall(entry, body)
    assert rows, f"no entries read from {name}"
    return rows


CALL_TIME = {_words(m)[0]: (_words(n), _words(c)) for m, n, c in _table("kCallTimeNames", 3)}
FIRST_USE = {_words(m)[0]: (_words(f)[0], _words(n)) for m, f, n in _table("kFirstUseNames", 3)}


def _extension_sources():
    return {
        ".".join(path.relative_to(SRC).with_suffix("").parts): path
        for path in SRC.rglob("*.cpp")
        if re.search(r"^PYBRIDGE_MODULE\(", path.read_text(), re.M)
    }


def _source_with_shared_code(path):
    """The module's source and every shared helper source it reaches through its includes."""
    seen, texts, pending = set(), [], [path]
    while pending:
        current = pending.pop()
        if current in seen or not current.exists():
            continue
        seen.add(current)
        text = re.sub(r"//[^\n]*", "", current.read_text())  # comments show lookups as examples
        texts.append(text)
        for header in re.findall(r'#include "((?:common|pybridge)/\w+)\.hpp"', text):
            pending += [SRC / f"{header}.hpp", SRC / f"{header}.cpp"]
    return "\n".join(texts)


SOURCES = _extension_sources()


def test_the_table_has_one_entry_per_extension_module():
    assert sorted(CALL_TIME) == sorted(SOURCES)
    assert set(FIRST_USE) <= set(CALL_TIME)


@pytest.mark.parametrize("module", sorted(SOURCES))
def test_every_name_read_when_running_is_bound_after_loading(module):
    loaded = importlib.import_module(module)
    names, computed = CALL_TIME[module]
    from_module, later = FIRST_USE.get(module, (None, []))
    missing = [name for name in names + computed if name not in later and not hasattr(loaded, name)]
    assert missing == []
    if from_module:
        source = importlib.import_module(from_module)
        assert [name for name in later if not hasattr(source, name)] == []


@pytest.mark.parametrize("module", sorted(SOURCES))
def test_the_sources_look_up_no_name_the_table_lacks(module):
    text = _source_with_shared_code(SOURCES[module])
    names, computed = CALL_TIME[module]
    looked_up = set(re.findall(r'\bglobal\("([^"]+)"\)', text))
    assert sorted(looked_up - set(names)) == []
    assert sorted(set(names) - looked_up) == []  # a stale entry hides a renamed lookup
    # A name held in a table of the module's own cannot be read from the source: a module that
    # starts looking names up that way must list them.
    through_a_name = re.findall(r'(?<!object )\bglobal\((?!")\w', text)  # not its declaration
    assert bool(through_a_name) == bool(computed)
    assert [name for name in computed if f'"{name}"' not in text] == []
