#!/usr/bin/env python3
"""Writes a data file served by morvadbf to CSV: a header row of field names, then one row per
record, in record order or in the order of an index.

    export_csv.py [--socket PATH] [--index NAME] [--keep-blanks] TABLE [OUT.csv]

TABLE and NAME are names as the server opens them (CUSTOMER, D:\\SALES\\ORDERS). Values lose
the blanks that pad them to their field's width unless --keep-blanks is given. Without OUT the
rows go to stdout. Exit 0 done, 1 refused by the server, 3 no server or the server went away.
"""

import argparse
import csv
import sys

import morva


def main(argv=None):
    parser = argparse.ArgumentParser(description="A data file served by morvadbf, to CSV.")
    parser.add_argument("--socket", help="the server's socket (default: as morvadde finds it)")
    parser.add_argument("--index", help="an index whose order the rows follow")
    parser.add_argument("--keep-blanks", action="store_true", help="keep the padding blanks")
    parser.add_argument("table")
    parser.add_argument("out", nargs="?")
    args = parser.parse_args(argv)

    out = open(args.out, "w", newline="") if args.out else sys.stdout
    try:
        with morva.connect(args.socket) as dbf:
            # The selection is the server's, shared by every client: say which order to use.
            dbf.execute("[OpenFile(%s)]" % args.table)
            if args.index:
                dbf.execute("[OpenIndex(%s)][SelectIndex(%s)]" % (args.index, args.index))
            else:
                dbf.execute("[UnselectIndex]")
            writer = csv.writer(out)
            names = dbf.fields()
            writer.writerow(names)
            for record in dbf.records():
                values = [record[name] for name in names]
                writer.writerow(values if args.keep_blanks else [v.strip() for v in values])
    except morva.Refused as e:
        print("export_csv: %s" % e, file=sys.stderr)
        return 1
    except morva.Error as e:
        print("export_csv: %s" % e, file=sys.stderr)
        return 3
    finally:
        if out is not sys.stdout:
            out.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
