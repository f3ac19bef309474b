"""A griffe extension for the API reference: signatures in public types.

A signature names a type alias of the code (the stub's `_Float`, the drawer's
`Parameters`) where a reader, who cannot import it, needs what it stands
for: here every annotation that names a module's type alias shows the
alias's value instead, `SupportsFloat | SupportsIndex` for `_Float`.
"""
import dataclasses

import griffe


class PublicTypes(griffe.Extension):
    def on_package(self, *, pkg: griffe.Module, loader: griffe.GriffeLoader, **kwargs: object) -> None:
        for function in functions(pkg):
            for parameter in function.parameters:
                parameter.annotation = expanded(parameter.annotation, loader)
            function.returns = expanded(function.returns, loader)


def functions(obj):
    """Every function and method defined in obj, overloads included."""
    for member in obj.members.values():
        if member.is_alias:
            continue
        if member.is_function:
            yield member
            yield from member.overloads or ()
        elif member.is_class or member.is_module:
            yield from functions(member)
            if member.is_class:
                for overloads in member.overloads.values():
                    yield from overloads


def expanded(expression, loader):
    """expression with every name of a type alias replaced by its value."""
    if isinstance(expression, griffe.ExprName):
        alias = type_alias(expression, loader)
        # The alias's own expression, shared by every place that names it.
        return expression if alias is None else expanded(alias.value, loader)
    if isinstance(expression, griffe.Expr):
        for field in dataclasses.fields(expression):
            value = getattr(expression, field.name)
            if isinstance(value, list):
                setattr(expression, field.name, [expanded(item, loader) for item in value])
            elif isinstance(value, griffe.Expr) and field.name != "parent":
                setattr(expression, field.name, expanded(value, loader))
    return expression


def type_alias(name, loader):
    """The module attribute that name resolves to, if it holds a type's expression."""
    try:
        target = loader.modules_collection[name.canonical_path]
    except (KeyError, griffe.AliasResolutionError, griffe.CyclicAliasError):
        return None
    if target.is_alias:
        try:
            target = target.final_target
        except (griffe.AliasResolutionError, griffe.CyclicAliasError):
            return None
    if target.is_attribute and target.parent.is_module and isinstance(target.value, griffe.Expr):
        return target
    return None
