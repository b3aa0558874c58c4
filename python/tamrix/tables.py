"""Compact HTML for notebooks: a titled list of fields, and the head of an Arrow table."""
from __future__ import annotations

from html import escape
from typing import Iterable, Tuple

import pyarrow as pa

HEAD_ROWS = 10


def html_table(title: str, rows: Iterable[Tuple[str, str]], table: "pa.Table | None" = None) -> str:
    """``title`` over two columns of names and values, then the head of ``table``."""
    body = "".join(f"<tr><th style='text-align:left'>{escape(str(k))}</th><td style='text-align:left'>"
                   f"{escape(str(v))}</td></tr>" for k, v in rows)
    out = f"<div><b>{escape(title)}</b><table>{body}</table>"
    if table is not None:
        out += arrow_html(table)
    return out + "</div>"


def arrow_html(table: pa.Table, head: int = HEAD_ROWS) -> str:
    """The first ``head`` rows of an Arrow table, with its row count."""
    shown = table.slice(0, head).to_pylist()
    header = "".join(f"<th>{escape(name)}</th>" for name in table.column_names)
    body = "".join("<tr>" + "".join(f"<td>{escape(_cell(v))}</td>" for v in row.values()) + "</tr>" for row in shown)
    more = f"<p>{table.num_rows} rows</p>" if table.num_rows > head else ""
    return f"<table><tr>{header}</tr>{body}</table>{more}"


def _cell(value) -> str:
    if isinstance(value, float):
        return f"{value:.10g}"
    if hasattr(value, "isoformat"):
        return value.isoformat()
    return "" if value is None else str(value)
