// The page's Markdown worker (made by markdownWorker.ts).
import { serveLexer, type LexerScope } from './markdownLexer';

serveLexer(self as unknown as LexerScope);
