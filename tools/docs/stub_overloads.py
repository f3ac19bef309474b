"""A griffe extension for the API reference: an overloaded method of a stub.

A stub declares an overloaded method by its overloads alone, with no
implementation after them (`Node.__add__`, `MLP.__call__`). griffe attaches
overloads to an implementation, and without one it leaves the method out.
Here the method stands in the reference with every overload's signature, and
the notes of the overloads that have some.
"""
import griffe


class StubOverloads(griffe.Extension):
    def on_class_members(self, *, cls: griffe.Class, **kwargs: object) -> None:
        for name, overloads in cls.overloads.items():
            if name in cls.members or not overloads:
                continue
            last = overloads[-1]
            notes = [overload.docstring.value for overload in overloads if overload.docstring]
            method = griffe.Function(
                name,
                parameters=last.parameters,
                returns=last.returns,
                lineno=overloads[0].lineno,
                endlineno=last.endlineno,
                docstring=griffe.Docstring("\n\n".join(notes), parent=None) if notes else None,
            )
            # The method's own signature is its last overload's.
            method.overloads = overloads[:-1]
            cls.set_member(name, method)
