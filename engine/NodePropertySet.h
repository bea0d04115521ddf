#pragma once

#include <juce_core/juce_core.h>

namespace varnibox
{

/** A node's property store: named values, each read or written as one guarded access.

    The message thread, the host's parameter thread ("sendAmount") and whichever thread
    rebuilds the rendering sequence ("inputLatency") all touch the same store, so every
    call takes a small per-store lock for exactly that one access. Nothing hands out a
    reference into the set: a value outlives the lock only as a copy. A reader that needs
    several values at once takes a copy of the whole set with getCopy().
*/
class NodePropertySet
{
public:
    NodePropertySet() = default;

    /** Sets a value; returns true when it changed. */
    bool set (const juce::Identifier& name, const juce::var& newValue)
    {
        const juce::SpinLock::ScopedLockType sl (lock);
        return values.set (name, newValue);
    }

    /** The value under this name, or a void var. Returned by value, never as a reference. */
    juce::var operator[] (const juce::Identifier& name) const
    {
        const juce::SpinLock::ScopedLockType sl (lock);
        return values[name];
    }

    juce::var getWithDefault (const juce::Identifier& name, const juce::var& defaultReturnValue) const
    {
        const juce::SpinLock::ScopedLockType sl (lock);
        return values.getWithDefault (name, defaultReturnValue);
    }

    bool contains (const juce::Identifier& name) const
    {
        const juce::SpinLock::ScopedLockType sl (lock);
        return values.contains (name);
    }

    /** Removes a value; returns true when it was there. */
    bool remove (const juce::Identifier& name)
    {
        const juce::SpinLock::ScopedLockType sl (lock);
        return values.remove (name);
    }

    int size() const
    {
        const juce::SpinLock::ScopedLockType sl (lock);
        return values.size();
    }

    void clear()
    {
        const juce::SpinLock::ScopedLockType sl (lock);
        values.clear();
    }

    /** Every value at once, taken in one access (for writers of the whole set, such as the graph XML). */
    juce::NamedValueSet getCopy() const
    {
        const juce::SpinLock::ScopedLockType sl (lock);
        return values;
    }

    /** Replaces every value at once. */
    void replaceAll (const juce::NamedValueSet& newValues)
    {
        const juce::SpinLock::ScopedLockType sl (lock);
        values = newValues;
    }

private:
    juce::NamedValueSet values;
    mutable juce::SpinLock lock;

    JUCE_DECLARE_NON_COPYABLE (NodePropertySet)
};

} // namespace varnibox
