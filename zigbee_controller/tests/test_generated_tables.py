"""The switch rows and the resource match rows are generated: running each generator over the rows
checked in beside it gives exactly the checked-in table, with the counts the generator states."""
import os
import subprocess
import tempfile

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

TABLES = [
    ("switch_table_gen.py", "switch_rows.md", "src/handlers/switch_rows.cpp", "444 rows, 35 model keys"),
    ("match_table_gen.py", "match_rows.md", "src/protocol/bacnet/bacnet_match_table.cpp",
     "model rows 1030 (gateway 46, 51 families), common rows 82"),
]


@pytest.mark.parametrize("generator,rows,table,summary", TABLES)
def test_checked_in_table_is_what_the_generator_writes(generator, rows, table, summary):
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "table.cpp")
        run = subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tools", generator),
                              os.path.join(ROOT, "tools", rows), out],
                             capture_output=True, text=True, check=True)
        assert run.stderr.strip() == summary
        with open(out) as f, open(os.path.join(ROOT, table)) as g:
            assert f.read() == g.read()
