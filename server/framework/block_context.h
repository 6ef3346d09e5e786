#pragma once

#include <QList>
#include <QString>

class Board;
class OrvaneBlock;

// What start-up hands to every block constructor besides the block's configuration
// object. Copied by value; the two lists are owned by start-up and outlive every block.
// Blocks read the lists only on the main thread (construction, slots, InterpretMessage);
// a worker thread must not walk them.
struct BlockContext
{
    QList<Board*>* boards = nullptr;        // opened boards, "Hardware" order
    QList<OrvaneBlock*>* blocks = nullptr;  // every block created so far (grows later)
    QString full_path;                      // becomes the block's FullPath property
    QString config_file;                    // configuration path in use
};
