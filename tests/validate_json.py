#!/usr/bin/env python3
"""Validates a JSON Lines file against a JSON Schema, line by line.

    tests/validate_json.py [--reject] SCHEMA FILE

Every line of FILE must be one JSON value that SCHEMA accepts; the first
line that is not is named with its number and the reason, and the exit
status is 1. With --reject it is the other way round: every line must be
JSON that SCHEMA refuses (the lines that show a schema to be strict), and
the first one it accepts fails the check. An empty file, or an empty line,
fails either way.

A schema whose top level is a oneOf of "#/$defs/NAME" references (the
events) has each line checked against the definition that its "event" key
names, so that the error says what is wrong with that event rather than
that it matches none of the kinds; then against the whole schema too.
References to other files ("run-record.schema.json#/...") name the
schemas next to SCHEMA; nothing is fetched.

Exit status 0 when every line is as it should be, 1 when one is not or the
schema itself is invalid, 2 for a bad command line, and 77 (a skip for
CTest) when python3-jsonschema is not installed, unless the CI variable is
set: CI must run the check, so there it is a failure.
"""

import json
import os
import pathlib
import sys


def load_jsonschema():
    try:
        import jsonschema
    except ImportError:
        if os.environ.get("CI"):
            print("validate_json: python3-jsonschema is not installed "
                  "(make test installs it)", file=sys.stderr)
            sys.exit(1)
        # On standard output: the last line a skipped test printed is the
        # reason that `make test` shows.
        print("python3-jsonschema is not installed "
              "(apt-get install python3-jsonschema; make test installs it as root)")
        sys.exit(77)
    return jsonschema


def validator_factory(cls, documents, jsonschema):
    """Makes validators of cls that resolve references among documents (a
    dict of file URI to schema, each with that URI as its $id) and nowhere
    else: through the referencing library where jsonschema has it (4.18
    on), else through RefResolver (Debian 12's 4.10)."""
    try:
        from referencing import Registry, Resource
    except ImportError:
        resolver = jsonschema.RefResolver(base_uri="", referrer={}, store=documents)
        return lambda s: cls(s, resolver=resolver)
    registry = Registry().with_resources(
        (uri, Resource.from_contents(doc)) for uri, doc in documents.items())
    return lambda s: cls(s, registry=registry)


def event_names(schema):
    """The definitions that the top level picks between, or None."""
    choices = schema.get("oneOf")
    if not isinstance(choices, list):
        return None
    names = []
    for choice in choices:
        ref = choice.get("$ref", "") if isinstance(choice, dict) else ""
        if not ref.startswith("#/$defs/"):
            return None
        names.append(ref[len("#/$defs/"):])
    return names


def first_error(validator, value, jsonschema):
    """The most telling error, or None. A property that breaks its own rule
    is also "unevaluated" to the unevaluatedProperties that bans unknown
    keys; that second error says nothing more, so it is left out whenever
    another one is there."""
    errors = list(validator.iter_errors(value))
    telling = [e for e in errors if e.validator != "unevaluatedProperties"]
    return jsonschema.exceptions.best_match(telling or errors)


def describe(error):
    where = "/".join(str(p) for p in error.absolute_path)
    return f"{error.message}" + (f" (at /{where})" if where else "")


def main(argv):
    reject = len(argv) > 1 and argv[1] == "--reject"
    args = argv[2:] if reject else argv[1:]
    if len(args) != 2:
        print("usage: validate_json.py [--reject] SCHEMA FILE", file=sys.stderr)
        return 2
    schema_path = pathlib.Path(args[0]).resolve()
    data_path = args[1]

    jsonschema = load_jsonschema()
    try:
        schema = json.loads(schema_path.read_text(encoding="utf-8"))
        cls = jsonschema.validators.validator_for(schema)
        cls.check_schema(schema)
        # This schema and every one next to it, each under its file's URI,
        # which also becomes its base: a reference to another file
        # ("run-record.schema.json#/...") then names the file next to it.
        documents = {}
        for path in set(schema_path.parent.glob("*.schema.json")) | {schema_path}:
            doc = json.loads(path.read_text(encoding="utf-8"))
            doc.setdefault("$id", path.as_uri())
            documents[doc["$id"]] = doc
    except (OSError, ValueError, jsonschema.exceptions.SchemaError) as e:
        print(f"{schema_path}: not a valid schema: {e}", file=sys.stderr)
        return 1
    root = documents.get(schema_path.as_uri(), schema)
    make = validator_factory(cls, documents, jsonschema)
    whole = make(root)
    names = event_names(schema)
    per_event = {}
    if names:
        for name in names:
            per_event[name] = make({"$ref": f"{root['$id']}#/$defs/{name}"})

    try:
        with open(data_path, "rb") as f:
            lines = f.read().split(b"\n")
    except OSError as e:
        print(f"{data_path}: {e.strerror}", file=sys.stderr)
        return 1
    if lines and lines[-1] == b"":
        lines.pop()  # the newline that ends the last line
    if not lines:
        print(f"{data_path}: no lines", file=sys.stderr)
        return 1

    for number, raw in enumerate(lines, 1):
        place = f"{data_path}:{number}"
        if not raw.strip():
            print(f"{place}: empty line", file=sys.stderr)
            return 1
        try:
            value = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            print(f"{place}: not JSON: {e}", file=sys.stderr)
            return 1
        error = None
        if per_event:
            event = value.get("event") if isinstance(value, dict) else None
            if event in per_event:
                error = first_error(per_event[event], value, jsonschema)
            else:
                error = f"not an event of this schema (\"event\" is one of {', '.join(names)})"
        if error is None:
            error = first_error(whole, value, jsonschema)
        if reject and error is None:
            print(f"{place}: accepted, but should have been refused: {raw.decode('utf-8')}",
                  file=sys.stderr)
            return 1
        if not reject and error is not None:
            text = error if isinstance(error, str) else describe(error)
            print(f"{place}: {text}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
