#!/usr/bin/env python3
"""Appends the rows of a CSV file to a data file served by morvadbf, each refused row reported.

    append_csv.py [--socket PATH] [--index NAME]... TABLE IN.csv

The first row names the fields (in any order, matched without regard to case); a field left
out, or a value left empty, stays blank. Each row is one new record, every value stored whole
(commas, quotes and brackets included) and as written: the server refuses a value its field
cannot hold. Indexes named with --index are opened first, so the server keeps them in step (a
unique one refuses a key it holds already).

A row refused is reported on stderr with its line and the reason, and the next row goes on.
Exit 0 every row appended, 1 some refused, 2 a bad header or CSV, 3 no server or the server went
away.
"""

import argparse
import csv
import sys

import morva


def main(argv=None):
    parser = argparse.ArgumentParser(description="Rows of a CSV file appended through morvadbf.")
    parser.add_argument("--socket", help="the server's socket (default: as morvadde finds it)")
    parser.add_argument("--index", action="append", default=[], help="an index to keep in step")
    parser.add_argument("table")
    parser.add_argument("csv")
    args = parser.parse_args(argv)

    appended = refused = 0
    try:
        with open(args.csv, newline="") as source, morva.connect(args.socket) as dbf:
            table = dbf.table(args.table)
            for index in args.index:
                dbf.execute("[OpenIndex(%s)]" % index)
            known = {name.upper(): name for name, _, _, _ in table.fields}
            rows = csv.reader(source)
            header = next(rows, None)
            if not header:
                print("append_csv: %s: no header row" % args.csv, file=sys.stderr)
                return 2
            unknown = [name for name in header if name.strip().upper() not in known]
            if unknown:
                print("append_csv: %s: no field %s in %s" % (args.csv, ", ".join(unknown), args.table),
                      file=sys.stderr)
                return 2
            fields = [known[name.strip().upper()] for name in header]
            for row in rows:
                if not row:
                    continue
                line = rows.line_num
                try:
                    if len(row) != len(fields):
                        raise ValueError("%d values for %d fields" % (len(row), len(fields)))
                    table.append(dict(zip(fields, row)))
                    appended += 1
                except (morva.Refused, ValueError) as e:
                    if isinstance(e, morva.Ended):
                        raise
                    # The server's reason, or the client's: which value, which field.
                    reason = e.text if isinstance(e, morva.Refused) else e
                    print("append_csv: line %d: %s" % (line, reason), file=sys.stderr)
                    refused += 1
    except csv.Error as e:
        print("append_csv: %s: %s" % (args.csv, e), file=sys.stderr)
        return 2
    except OSError as e:
        print("append_csv: %s" % e, file=sys.stderr)
        return 2
    except morva.Refused as e:
        print("append_csv: %s" % e, file=sys.stderr)
        return 1
    except morva.Error as e:
        print("append_csv: %s" % e, file=sys.stderr)
        return 3
    print("%d rows appended, %d refused" % (appended, refused))
    return 1 if refused else 0


if __name__ == "__main__":
    sys.exit(main())
