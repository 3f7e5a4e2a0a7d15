"""The private cluster's attribute rows are generated: running the generator over the description
gives exactly the checked-in table, with the 212 rows the description lists."""
import os
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def test_checked_in_table_is_what_the_generator_writes():
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "table.cpp")
        run = subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tools", "velk_attr_table_gen.py"),
                              os.path.join(ROOT, "tools", "velk_attr_rows.md"), out],
                             capture_output=True, text=True, check=True)
        assert run.stdout.strip() == "212 rows"
        with open(out) as f, open(os.path.join(ROOT, "src", "private", "velk_attr_table.cpp")) as g:
            assert f.read() == g.read()
