"""Copies the built module's docstrings into its stubs, in place.

The stubs repeat the module's docstrings so that editors show them; a test
(tests/python/test_help.py) checks that the two agree. After a docstring in
python/docstrings.hpp changes, rebuild and run (``make stubs-docstrings``):

    PYTHONPATH=build/python .venv/bin/python tests/types/sync_docstrings.py python/pynubo_device-stubs/__init__.pyi

Signatures are not touched: they are reviewed by hand.
"""

import ast
import inspect
import pathlib
import sys

import pynubo_device


def runtime_doc(qualified: str) -> str | None:
    obj: object = pynubo_device
    for part in qualified.split("."):
        if not hasattr(obj, part):
            return None
        obj = getattr(obj, part)
    doc = getattr(obj, "__doc__", None)
    if not doc:
        return None
    if isinstance(obj, type) or inspect.isfunction(obj):  # a class, or a method written in Python
        return inspect.cleandoc(doc.split("\n\nMembers:")[0])
    signature, _, text = doc.partition("\n")
    if not signature.startswith(qualified.rsplit(".", 1)[-1] + "("):
        return None
    return inspect.cleandoc(text) or None


def render(text: str, indent: str) -> str:
    lines = text.split("\n")
    if len(lines) == 1:
        return f'{indent}"""{text}"""'
    body = "\n".join(indent + line if line.strip() else "" for line in lines[1:])
    return f'{indent}"""{lines[0]}\n{body}\n{indent}"""'


def main(path: pathlib.Path) -> None:
    source = path.read_text()
    lines = source.split("\n")
    edits = []  # (first line, last line, indent, text), 1-based, inclusive

    def visit(node: ast.AST, prefix: str) -> None:
        for child in getattr(node, "body", []):
            functions = (ast.FunctionDef, ast.AsyncFunctionDef)
            if isinstance(child, (ast.ClassDef, *functions)) and not child.name.startswith("_") \
                    or isinstance(child, functions) and child.name.startswith("__"):
                name = prefix + child.name
                text = runtime_doc(name)
                first = child.body[0]
                if text is not None and isinstance(first, ast.Expr) and isinstance(first.value, ast.Constant) \
                        and isinstance(first.value.value, str):
                    edits.append((first.lineno, first.end_lineno, " " * first.col_offset, text))
                if isinstance(child, ast.ClassDef):
                    visit(child, name + ".")

    tree = ast.parse(source)
    module_doc = tree.body[0]
    visit(tree, "")
    for first, last, indent, text in sorted(edits, reverse=True):
        lines[first - 1 : last] = render(text, indent).split("\n")
    assert isinstance(module_doc, ast.Expr)
    path.write_text("\n".join(lines))


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1]))
