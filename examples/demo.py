"""The library's main job on bundled data; for now, a tour of the module."""

import _lumora


def walk(module, prefix=""):
    for name, value in vars(module).items():
        if type(value) is type(module) and value.__name__.startswith(module.__name__ + "."):
            print(f"  {prefix}{name}")
            walk(value, prefix + name + ".")


def main():
    print(f"lumora {_lumora.__version__}")
    print(f"instance id {_lumora.telemetry.uuid()}")
    _lumora.set_seed(42)
    _lumora.set_global_num_threads(2)
    print("submodules:")
    walk(_lumora)


if __name__ == "__main__":
    main()
