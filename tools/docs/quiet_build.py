"""A build of the site prints what is wrong, not what went well: MkDocs'
own output passes its warnings and errors only.

The level is set on MkDocs' stream handler, not on its logger, so that
strict mode still counts every warning: `mkdocs build --quiet` raises the
logger's level instead, and a strict build then sees no warning at all and
passes. `mkdocs serve` keeps its progress lines (the address, each rebuild).
"""
import logging


def on_startup(command, dirty):
    if command != "build":
        return
    for handler in logging.getLogger("mkdocs").handlers:
        if handler.name == "MkDocsStreamHandler":
            handler.setLevel(logging.WARNING)
