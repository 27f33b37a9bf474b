"""Writes the nested mappings of a policy parameter file as YAML text
(mappings, numbers, booleans; keys in insertion order)."""


def _scalar(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, float):
        return repr(v)
    return str(v)


def dumps(obj, indent=0):
    lines = []
    for key, value in obj.items():
        pad = "  " * indent
        if isinstance(value, dict):
            lines.append(f"{pad}{key}:")
            lines.append(dumps(value, indent + 1))
        else:
            lines.append(f"{pad}{key}: {_scalar(value)}")
    return "\n".join(line for line in lines if line)


def dump(obj, f):
    f.write(dumps(obj) + "\n")
