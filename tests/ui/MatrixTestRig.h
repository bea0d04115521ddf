#pragma once

// The real processor with its network, the fake plug-in format of the graph tests
// registered in it, and a matrix view inside a drag-and-drop container of the editor's size.

#include "processor/QuadrixFilter.h"
#include "graph/FilterGraph.h"
#include "tests/graph/FilterGraphTestRig.h"
#include "tests/support/TestSupport.h"
#include "ui/GraphMatrix.h"

#include <gtest/gtest.h>

#include <memory>

namespace varnibox::test
{

struct DragContainer final : public juce::Component, public juce::DragAndDropContainer {};

struct MatrixRig
{
    explicit MatrixRig (const Edition& edition = Edition::effect())
        : filter (std::make_unique<QuadrixFilter> (edition))
    {
        fake = new FakeFormat();
        filter->getFormatManager().addFormat (fake);
        doc().setErrorReporter ([this] (const juce::String& t, const juce::String& m) { errors.add (t + " | " + m); });

        container.setSize (850, 620);
        matrix = std::make_unique<GraphMatrix> (doc(), &settings);
        container.addAndMakeVisible (*matrix);
        matrix->setBounds (container.getLocalBounds());
    }

    ~MatrixRig()
    {
        juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
        pumpMessages (20);
        matrix.reset();
        filter.reset();
    }

    FilterGraph& doc()                          { return filter->getFilterGraph(); }
    AudioProcessorGraph::Node* nodeAt (int row, int column)
    {
        return doc().getGraph().getNodeForId (doc().getCellNodeId (row, column));
    }
    juce::String nameAt (int row, int column)
    {
        auto* n = nodeAt (row, column);
        return n != nullptr ? n->getProcessor()->getName() : juce::String();
    }

    /** Waits for the asynchronous insertion into a cell and the view's refresh. */
    bool waitForName (int row, int column, const juce::String& name)
    {
        return pumpUntil ([&] { return nameAt (row, column) == name && matrix->getCell (row, column).getDisplayedName() == name; }, 3000);
    }

    std::unique_ptr<QuadrixFilter> filter;
    FakeFormat* fake = nullptr;
    juce::PropertySet settings;
    DragContainer container;
    std::unique_ptr<GraphMatrix> matrix;
    juce::StringArray errors;
};

/** What a drop hands a cell: the payload and a source that is no component. */
inline juce::DragAndDropTarget::SourceDetails dropOf (const juce::var& payload)
{
    return { payload, nullptr, {} };
}

} // namespace varnibox::test
