// The page's Markdown worker (made by markdownWorker.ts).
import { Lexer } from 'marked';

import { serveLexer, type LexerScope } from './markdownLexer';
import { anchorBlockRules } from './markdownRules';

// The lexer's block patterns are tried at the start of the text only (markdownRules.ts).
anchorBlockRules(Lexer.rules.block as unknown as Record<string, Record<string, unknown>>);
serveLexer(self as unknown as LexerScope);
