"""The include layering of src/lumora (scripts/check_layers.py)."""

import pathlib
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = REPO / "scripts" / "check_layers.py"


def run(root=None):
    args = [sys.executable, str(SCRIPT)] + ([str(root)] if root else [])
    return subprocess.run(args, capture_output=True, text=True)


def test_no_include_of_src_points_up():
    result = run()
    assert result.returncode == 0, result.stdout + result.stderr


def write(root, rel, text):
    path = root / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


@pytest.mark.parametrize(
    "rel, include, fails",
    [
        ("dataset/blocks/A.h", '#include "lumora/automl/data/GraphInfo.h"', True),
        ("engine/nn/model/B.cc", "#include <lumora/automl/model/X.h>", True),
        ("hashing/C.cc", '#  include "lumora/dataset/blocks/Block.h"', True),
        ("search/D.cc", '#include "lumora/graph/Node.h"', False),  # one layer
        ("automl/data/E.cc", '#include "lumora/dataset/blocks/Block.h"', False),
        ("module/python/Module.cc", '#include "lumora/automl/model/python/Bindings.h"', False),
        ("module/python/Other.cc", '#include "lumora/automl/model/python/Bindings.h"', True),
        ("dataset/F.cc", '#include "lumora/newsystem/G.h"', True),  # a folder with no layer
    ],
)
def test_an_upward_include_is_named(tmp_path, rel, include, fails):
    write(tmp_path, "module/Check.h", "#pragma once\n")
    write(tmp_path, rel, f"#pragma once\n\n{include}\n")
    result = run(tmp_path)
    assert result.returncode == (1 if fails else 0), result.stdout + result.stderr
    if fails:
        assert result.stdout == f"{tmp_path / rel}:3: " + result.stdout.split(":3: ", 1)[1]
        assert include.strip() in result.stdout
