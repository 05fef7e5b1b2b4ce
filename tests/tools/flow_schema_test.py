#!/usr/bin/env python3
"""Checks flow files against docs/flow.schema.json: every given file must validate, and a few
flows with typical mistakes must not (so that the schema keeps catching what editors should)."""
import argparse
import copy
import json
import sys

import jsonschema


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("schema", help="the flow-file schema")
    parser.add_argument("flows", nargs="+", help="flow files that must validate")
    args = parser.parse_args()

    with open(args.schema) as f:
        schema = json.load(f)
    jsonschema.Draft7Validator.check_schema(schema)
    validator = jsonschema.Draft7Validator(schema)

    failures = 0
    for path in args.flows:
        with open(path) as f:
            flow = json.load(f)
        errors = sorted(validator.iter_errors(flow), key=lambda e: list(e.path))
        for e in errors:
            print(f"{path}: /{'/'.join(map(str, e.path))}: {e.message}")
        failures += bool(errors)

    # Mistakes the schema must report, each made to a copy of the first flow file.
    with open(args.flows[0]) as f:
        base = json.load(f)

    def first_node_of(flow, node_type):
        for group in flow["executionGroups"]:
            for fl in group["flows"]:
                for node in fl["nodes"]:
                    if node["type"] == node_type:
                        return node
        raise SystemExit(f"{args.flows[0]} has no {node_type} node for the negative cases")

    mistakes = {
        "unknown top-level key": lambda fl: fl.update(colour="blue"),
        "TimerScope typo": lambda fl: first_node_of(fl, "TimerCreateNode")["attributes"].update(TimerScope="Brokr"),
        "unknown attribute": lambda fl: first_node_of(fl, "TimerCreateNode")["attributes"].update(TimerQeue="Q"),
        "interval not a number": lambda fl: first_node_of(fl, "TimerCreateNode")["attributes"].update(IntervalSeconds="ten"),
        "MatchOn typo": lambda fl: first_node_of(fl, "TimerCancelNode")["attributes"].update(MatchOn="CorrelId=MsgId"),
        "input without queue": lambda fl: first_node_of(fl, "QueueInput")["attributes"].pop("queue"),
    }
    for name, change in mistakes.items():
        flow = copy.deepcopy(base)
        first_node_of(flow, "TimerCancelNode").setdefault("attributes", {})
        change(flow)
        if validator.is_valid(flow):
            print(f"the schema accepts a flow with a mistake: {name}")
            failures += 1

    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
