import pytest

import _lumora


@pytest.fixture
def lumora():
    return _lumora


@pytest.fixture(scope="session")
def make_model_file(tmp_path_factory):
    """Returns make(config, input_dims, *options) -> path of a model file built by the fixture tool.

    `config` names a file in tests/tools/configs, `input_dims` is the tool's --input-dims text and
    `options` its name=value user options. The tool is found in $LUMORA_BUILD_DIR (default
    "build", relative to the repository) under tests/tools.
    """
    import os
    import subprocess
    from pathlib import Path

    repo = Path(__file__).resolve().parents[2]
    build = Path(os.environ.get("LUMORA_BUILD_DIR", "build"))
    build = build if build.is_absolute() else repo / build
    tool = build / "tests" / "tools" / "lumora_model_fixture"
    made = {}

    def make(config, input_dims, *options):
        key = (config, input_dims, options)
        if key not in made:
            if not tool.exists():
                pytest.fail(f"{tool} not found: build the lumora_model_fixture target, or point "
                            f"LUMORA_BUILD_DIR at the build directory that has it")
            out = tmp_path_factory.mktemp("model") / f"{Path(config).stem}.model"
            run = subprocess.run([str(tool), "--input-dims", input_dims,
                                  str(repo / "tests" / "tools" / "configs" / config), str(out),
                                  *options], capture_output=True, text=True)
            if run.returncode != 0:
                pytest.fail(f"{tool} failed on {config}: {run.stderr}")
            made[key] = str(out)
        return made[key]

    return make


@pytest.fixture(scope="session")
def scrambled_config(tmp_path_factory):
    """Returns make(config) -> path of `config` (a JSON-serialisable object) written as a stored,
    scrambled model configuration by the build's lumora_scramble_config tool (found as
    make_model_file finds its tool)."""
    import json
    import os
    import subprocess
    from pathlib import Path

    repo = Path(__file__).resolve().parents[2]
    build = Path(os.environ.get("LUMORA_BUILD_DIR", "build"))
    build = build if build.is_absolute() else repo / build
    tool = build / "tests" / "tools" / "lumora_scramble_config"

    def make(config):
        if not tool.exists():
            pytest.fail(f"{tool} not found: build the lumora_scramble_config target, or point "
                        f"LUMORA_BUILD_DIR at the build directory that has it")
        folder = tmp_path_factory.mktemp("config")
        plain = folder / "config.json"
        plain.write_text(json.dumps(config))
        out = folder / "config.scrambled"
        run = subprocess.run([str(tool), str(plain), str(out)], capture_output=True, text=True)
        if run.returncode != 0:
            pytest.fail(f"{tool} failed on {config}: {run.stderr}")
        return str(out)

    return make


@pytest.fixture(scope="session")
def factory_pickle(tmp_path_factory):
    """Returns the pickled bytes of a tabular dataset factory written by the fixture tool:
    {id: categorical, query: text}, label column id with NumericalCategoricalBlock(id, 10).

    The tool is build/tests/tools/lumora_factory_fixture, under $LUMORA_BUILD_DIR when set.
    """
    import os
    import subprocess
    from pathlib import Path

    repo = Path(__file__).resolve().parents[2]
    build = Path(os.environ.get("LUMORA_BUILD_DIR", "build"))
    build = build if build.is_absolute() else repo / build
    tool = build / "tests" / "tools" / "lumora_factory_fixture"
    if not tool.exists():
        pytest.fail(f"{tool} not found: build the lumora_factory_fixture target, or point "
                    f"LUMORA_BUILD_DIR at the build directory that has it")
    out = tmp_path_factory.mktemp("factory") / "factory.pickle"
    run = subprocess.run([str(tool), str(out)], capture_output=True, text=True)
    if run.returncode != 0:
        pytest.fail(f"{tool} failed: {run.stderr}")
    data = out.read_bytes()
    return lambda: data


@pytest.fixture(scope="session")
def dense_graph():
    """Returns dense_graph(input_dim, dim, weights, biases, **options) -> saved graph bytes."""
    from graph_writer import dense_graph as write

    return write


@pytest.fixture(scope="session")
def load_model():
    """Returns load(state) -> a tarn.nn.Model unpickled from the saved graph bytes."""
    import _lumora

    def load(state):
        model = _lumora.tarn.nn.Model.__new__(_lumora.tarn.nn.Model)
        model.__setstate__(state)
        return model

    return load
